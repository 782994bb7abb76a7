// The Settings tab's drawing: the 39 rows in one scrolled box, a row under edit
// showing the typed text in brackets (a password as asterisks).
#include <fmt/format.h>

#include "config/text.hpp"
#include "file_picker/file_picker.hpp"
#include "lang/lang_select.hpp"
#include "term/term_names.hpp"
#include "term/text.hpp"
#include "tui/render/palette.hpp"
#include "tui/tabs/settings_tab_rows.hpp"
#include "tui/tabs/tab_bodies.hpp"

namespace vantrel::tui {
namespace {

// Fills the value column when a setting has nothing to show, so the row does not look cut off.
constexpr std::string_view kNone = "—";

std::string toggle_text(const lang::LangPack& l, bool on) {
    return on ? fmt::format("[x] {}", l.on_label) : fmt::format("[ ] {}", l.off_label);
}

// Text that trims to nothing shows the dash, while other text is returned as stored, with its
// outer spaces. The bridge's host, client id, username and topics go through here as well as real
// paths.
std::string path_value(std::string_view text) { return config::trim(text).empty() ? std::string(kNone) : std::string(text); }

// Gives the value column of an item row. Headings return from row_line before this is called, and
// a row under edit shows its typed text instead. An item without a case falls through to the empty
// string at the end.
std::string value_text(const TuiApp& app, SettingItem item, bool running) {
    const auto& s = app.settings;
    const auto& l = app.lang;
    switch (item) {
        case SettingItem::Start: return running ? l.row_start_running : l.row_start_hint;
        case SettingItem::Stop: return l.row_stop_hint;
        case SettingItem::Restart: return l.row_restart_hint;
        case SettingItem::Save: return path_text(app.config_path);
        case SettingItem::Reset: return l.row_reset_hint;
        case SettingItem::Language: {
            std::string codes;
            // The slash goes in front of each code except the first, which gives
            // "ru/en/zh/es/de/fr".
            for (auto c : lang::LANG_CODES) codes += (codes.empty() ? "" : "/") + std::string(c);
            return fmt::format("{} ({})", s.language, codes);
        }
        case SettingItem::LanguageFile:
            // The language setting holds either a code or the path of a pack file. A code leaves
            // this row with the dash, while "/opt/it.json" appears both here and in the Language
            // row.
            return lang::find_lang_code(s.language) ? std::string(kNone) : path_value(s.language);
        case SettingItem::Bind:
            return s.bind_mode == config::BindMode::LocalNetwork ? l.bind_local_network : l.bind_local_only;
        case SettingItem::MqttPort: return std::to_string(s.mqtt_port);
        case SettingItem::WsEnabled: return toggle_text(l, s.websocket_enabled);
        case SettingItem::WsPort: return std::to_string(s.websocket_port);
        case SettingItem::WssEnabled: return toggle_text(l, s.websocket_tls_enabled);
        case SettingItem::WssPort: return std::to_string(s.websocket_tls_port);
        case SettingItem::RequireAuth: return s.require_auth ? l.auth_required_val : l.auth_anonymous_val;
        case SettingItem::PersistRetained: return toggle_text(l, s.persist_retained);
        // An unset folder and a blank one look the same on screen.
        case SettingItem::StorageDir: return path_value(s.storage_dir.value_or(""));
        case SettingItem::TlsEnabled: return toggle_text(l, s.tls.enabled);
        case SettingItem::TlsPort: return std::to_string(s.tls.port);
        case SettingItem::TlsCert: return path_value(s.tls.certfile);
        case SettingItem::TlsKey: return path_value(s.tls.keyfile);
        case SettingItem::TlsCa: return path_value(s.tls.cacertfile);
        case SettingItem::TlsVerifyPeer: return toggle_text(l, s.tls.verify_peer);
        case SettingItem::TlsFailNoPeer: return toggle_text(l, s.tls.fail_if_no_peer_cert);
        case SettingItem::BridgeEnabled: return toggle_text(l, s.bridge.enabled);
        case SettingItem::BridgeTls: return toggle_text(l, s.bridge.use_tls);
        case SettingItem::BridgeCa: return path_value(s.bridge.ca_certfile);
        case SettingItem::BridgeHost: return path_value(s.bridge.host);
        case SettingItem::BridgePort: return std::to_string(s.bridge.port);
        case SettingItem::BridgeProto: return s.bridge.proto == config::BridgeProto::Mqtt311 ? "MQTT 3.1.1" : "MQTT 5.0";
        case SettingItem::BridgeClientId: return path_value(s.bridge.client_id);
        case SettingItem::BridgeUsername: return path_value(s.bridge.username);
        case SettingItem::BridgePassword:
            // A constant stands in for the stored password, so its length does not show either.
            return s.bridge.password.empty() ? std::string(kNone) : std::string(config::kRedactedSecret);
        case SettingItem::BridgeForwardTopic: return path_value(s.bridge.forward_topic);
        case SettingItem::BridgeSubscriptionTopic: return path_value(s.bridge.subscription_topic);
    }
    return {};
}

// What the open editor shows: a password as one "*" a byte, never its text.
std::string edited_text(const EditState& edit) {
    if (edit.field == EditField::BridgePassword) return std::string(edit.text.size(), '*');
    return edit.text;
}

Line row_line(const TuiApp& app, std::size_t r, bool running) {
    const SettingsRowDef& def = settings_rows()[r];
    const std::string& label = app.lang.*def.label;
    // Headings leave here, before the selection and edit checks, so they keep one look whatever
    // settings_row says.
    if (def.action == RowAction::Header) return Line(" " + label, fg_on_bg(COLOR_DIM));
    const bool selected = r == app.settings_row;
    // The row is matched by the field being edited, not by the selection. A row without a field
    // cannot show the editor.
    const bool edited = app.edit && def.field && app.edit->field == *def.field;
    const bool browse = def.action == RowAction::PickFile || def.action == RowAction::PickFolder;
    // The label is padded to 34 columns so that the values line up, and the unselected prefix is
    // two spaces to match the marker and its space.
    std::vector<Span> spans{
        {fmt::format("{}{}", selected ? "▸ " : "  ", pad_chars(label, 34)),
         fg_only(selected ? COLOR_BRIGHT : COLOR_LABEL)},
        {edited ? fmt::format("[{}_]", edited_text(*app.edit)) : value_text(app, def.item, running),
         fg_only(COLOR_TEXT)},
    };
    if (browse && !edited) spans.push_back({"  " + app.lang.browse_badge, fg_only(COLOR_BRIGHT)});
    // The edit colour wins over the selection colour, since a row can be both.
    const Rgb bg = edited ? COLOR_EDIT_BG : selected ? COLOR_SELECT_BG : COLOR_BG;
    return Line(std::move(spans), Style{.fg = std::nullopt, .bg = bg});
}

}  // namespace

void draw_settings_tab(Buffer& buf, Rect area, TuiApp& app, bool running) {
    Table table{.widths = {0}};
    for (std::size_t r = 0; r < kSettingsRows; ++r) table.rows.push_back({row_line(app, r, running)});
    const Rect box = area.intersect(buf.area());
    const Rect inner = Block{.title = app.lang.settings_title, .border_style = fg_on_bg(COLOR_BRIGHT), .bg = COLOR_BG}
                           .render(buf, box);
    // The selection has to be set before the render, which moves `first` to bring that row into
    // view. The loop below reads the updated `first`, so it must stay after the render.
    app.settings_table.selected = app.settings_row;
    table.render(buf, inner, app.settings_table);
    // The two borders take two lines, so a box under three lines high has no row to click.
    if (box.height < 3) return;
    // A box 12 high gives i from 0 to 9. With `first` at 16 those are rows 16 to 25.
    for (std::size_t i = 0; i + 2 < box.height; ++i) {
        const std::size_t r = app.settings_table.first + i;
        // The box may be taller than the rows that are left.
        if (r >= kSettingsRows) break;
        // A heading still uses up its screen line, so i moves on, but a click there finds no area.
        if (!is_settings_item(r)) continue;
        // The value is the row's index in the whole table, not its place on screen. Areas are
        // appended, so the list must be emptied between frames or old ones remain.
        app.hit_areas.push_back(HitArea{.kind = HitKind::SettingsRow,
                                        .value = r,
                                        .rect = clamp_hit_rect({static_cast<std::uint16_t>(box.x + 1),
                                                                static_cast<std::uint16_t>(box.y + 1 + i),
                                                                static_cast<std::uint16_t>(box.width - 2), 1})});
    }
}

}  // namespace vantrel::tui
