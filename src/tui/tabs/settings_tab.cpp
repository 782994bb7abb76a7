/*
 * Turns key presses on the settings table into row moves or actions. A key either moves the
 * selection or reaches activate_setting, which looks up the selected row in the fixed table and
 * dispatches on its action. Daemon actions go out over the link, toggles change the local record,
 * and the text and path rows open an editor or a picker whose result is committed later by
 * apply_edit or apply_picked_path. Reset and language changes push the whole record at once, while
 * a toggle only marks it dirty.
 */
#include "tui/tabs/settings_tab.hpp"

#include <fmt/format.h>

#include "lang/lang_select.hpp"
#include "tui/tabs/settings_tab_fields.hpp"

namespace vantrel::tui {
namespace {

// Flips one two-state setting in place, so two calls restore the first value. Items without two
// states fall to the default and change nothing.
void toggle(config::StandaloneBrokerConfig& s, SettingItem item) {
    using config::BindMode;
    using config::BridgeProto;
    switch (item) {
        case SettingItem::Bind:
            s.bind_mode = s.bind_mode == BindMode::LocalNetwork ? BindMode::LocalOnly : BindMode::LocalNetwork;
            break;
        case SettingItem::WsEnabled: s.websocket_enabled = !s.websocket_enabled; break;
        case SettingItem::WssEnabled: s.websocket_tls_enabled = !s.websocket_tls_enabled; break;
        case SettingItem::RequireAuth: s.require_auth = !s.require_auth; break;
        case SettingItem::PersistRetained: s.persist_retained = !s.persist_retained; break;
        case SettingItem::TlsEnabled: s.tls.enabled = !s.tls.enabled; break;
        case SettingItem::TlsVerifyPeer: s.tls.verify_peer = !s.tls.verify_peer; break;
        case SettingItem::TlsFailNoPeer: s.tls.fail_if_no_peer_cert = !s.tls.fail_if_no_peer_cert; break;
        case SettingItem::BridgeEnabled: s.bridge.enabled = !s.bridge.enabled; break;
        case SettingItem::BridgeTls: s.bridge.use_tls = !s.bridge.use_tls; break;
        case SettingItem::BridgeProto:
            s.bridge.proto = s.bridge.proto == BridgeProto::Mqtt311 ? BridgeProto::Mqtt5 : BridgeProto::Mqtt311;
            break;
        default: break;
    }
}

// Defaults everywhere but the accounts and the language.
void reset_settings(TuiApp& app, DaemonLink& link) {
    // Both values are moved out first because the assignment of a fresh record below would wipe
    // them.
    auto users = std::move(app.settings.users);
    auto language = std::move(app.settings.language);
    app.settings = config::StandaloneBrokerConfig{};
    app.settings.users = std::move(users);
    app.settings.language = std::move(language);
    app.dirty = true;
    (void)push_settings_to_daemon(link, app.settings);
    app.status = app.lang.status_defaults;
}

// The next built-in language; a pack that fails to build changes nothing.
void cycle_language(TuiApp& app, DaemonLink& link) {
    const std::string code(lang::next_lang_code(app.settings.language));
    auto pack = lang::load_lang_pack(code);
    // Leaving before the first assignment keeps the loaded pack and the stored code in step.
    if (!pack) return;
    app.lang = std::move(*pack);
    app.settings.language = code;
    app.dirty = true;
    (void)push_settings_to_daemon(link, app.settings);
    app.status = fmt::format("Language: {}", code);
}

// Closes the picker first, so at most one of the two is open. The index stays 0 because apply_edit
// reads it only for renaming an account or setting its password.
void open_editor(TuiApp& app, EditField field) {
    app.picker.reset();
    app.edit = EditState{.field = field, .index = 0, .text = field_text(app.settings, field)};
}

void open_picker(TuiApp& app, EditField field, bool dir_only) {
    app.edit.reset();
    app.picker = FilePicker::open(field, field_text(app.settings, field), dir_only);
}

}  // namespace

// The selection is held twice, for the key handling and for the table view, so both must change
// together. The row is not checked here.
void select_settings_row(TuiApp& app, std::size_t row) {
    app.settings_row = row;
    app.settings_table.selected = row;
}

void handle_settings_key(const KeyEvent& k, TuiApp& app, DaemonLink& link) {
    const bool ch = k.code == KeyCode::Char;
    const std::size_t row = app.settings_row;
    if (k.code == KeyCode::Up || (ch && k.ch == U'k')) {
        // At the first item there is no previous one, and the selection stays put.
        if (auto r = prev_settings_item(row)) select_settings_row(app, *r);
    } else if (k.code == KeyCode::Down || (ch && k.ch == U'j')) {
        if (auto r = next_settings_item(row)) select_settings_row(app, *r);
    } else if (k.code == KeyCode::PageUp) {
        select_settings_row(app, settings_page_up(row));
    } else if (k.code == KeyCode::PageDown) {
        select_settings_row(app, settings_page_down(row));
    } else if (k.code == KeyCode::Enter || (ch && k.ch == U' ')) {
        activate_setting(app, link);
    } else if (ch && k.ch == U'e' && is_settings_item(row)) {
        edit_setting_text(app, settings_rows()[row].item);
    }
}

void activate_setting(TuiApp& app, DaemonLink& link) {
    // This also rejects a row past the table, so the lookup below stays in range.
    if (!is_settings_item(app.settings_row)) return;
    const SettingsRowDef& def = settings_rows()[app.settings_row];
    switch (def.action) {
        case RowAction::Start: spawn_daemon(app, link); break;
        case RowAction::Stop: remote_stop(app, link); break;
        case RowAction::Restart: remote_restart(app, link); break;
        case RowAction::Save: remote_save(app, link); break;
        case RowAction::Reset: reset_settings(app, link); break;
        case RowAction::Language: cycle_language(app, link); break;
        case RowAction::Toggle:
            toggle(app.settings, def.item);
            // Nothing is pushed here; the flipped value travels with the next push of the whole
            // record.
            app.dirty = true;
            break;
        // The field is dereferenced unchecked: every Editor, PickFile and PickFolder row in the
        // table must name one.
        case RowAction::Editor: open_editor(app, *def.field); break;
        case RowAction::PickFile: open_picker(app, *def.field, false); break;
        case RowAction::PickFolder: open_picker(app, *def.field, true); break;
        case RowAction::Header: break;
    }
}

// Lets a path be typed on rows where Enter opens the picker. The language file row is not among
// them, so "e" does nothing there.
void edit_setting_text(TuiApp& app, SettingItem item) {
    switch (item) {
        case SettingItem::StorageDir: open_editor(app, EditField::StorageDir); break;
        case SettingItem::TlsCert: open_editor(app, EditField::TlsCert); break;
        case SettingItem::TlsKey: open_editor(app, EditField::TlsKey); break;
        case SettingItem::TlsCa: open_editor(app, EditField::TlsCa); break;
        case SettingItem::BridgeCa: open_editor(app, EditField::BridgeCa); break;
        default: break;
    }
}

}  // namespace vantrel::tui
