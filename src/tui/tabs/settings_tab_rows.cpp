/*
 * Holds the fixed row table and the moves over it. A row's position in the array is its number
 * everywhere else, in the selection and in the key handling. Single moves scan from the current
 * row until is_settings_item accepts one, which skips headers, and page moves are six such steps
 * in a row.
 */
#include "tui/tabs/settings_tab_rows.hpp"

#include <algorithm>

namespace vantrel::tui {
namespace {

using A = RowAction;
using I = SettingItem;
using F = EditField;
using L = lang::LangPack;

// The item value is only a filler, equal to that of the real Start row, so callers must test for a
// header before they use it.
constexpr SettingsRowDef header(std::string L::*label) { return {A::Header, I::Start, label, std::nullopt}; }
// The field may be left out for toggles and daemon actions, but an editor or picker row must pass
// one because activate_setting dereferences it.
constexpr SettingsRowDef item(A action, I id, std::string L::*label, std::optional<F> field = std::nullopt) {
    return {action, id, label, field};
}

// Inserting a row shifts the number of each row after it. The size must follow: too many entries
// don't compile, and too few leave trailing headers with a null label.
const std::array<SettingsRowDef, kSettingsRows> kRows = {{
    header(&L::sec_control),
    item(A::Start, I::Start, &L::row_start),
    item(A::Stop, I::Stop, &L::row_stop),
    item(A::Restart, I::Restart, &L::row_restart),
    item(A::Save, I::Save, &L::row_save),
    item(A::Reset, I::Reset, &L::row_reset),
    item(A::Language, I::Language, &L::row_language),
    item(A::PickFile, I::LanguageFile, &L::row_language_file, F::LanguageFile),
    header(&L::sec_network),
    item(A::Toggle, I::Bind, &L::row_bind),
    item(A::Editor, I::MqttPort, &L::row_mqtt_port, F::MqttPort),
    item(A::Toggle, I::WsEnabled, &L::row_ws_enabled),
    item(A::Editor, I::WsPort, &L::row_ws_port, F::WsPort),
    item(A::Toggle, I::WssEnabled, &L::row_wss_enabled),
    item(A::Editor, I::WssPort, &L::row_wss_port, F::WssPort),
    header(&L::sec_access),
    item(A::Toggle, I::RequireAuth, &L::row_require_auth),
    item(A::Toggle, I::PersistRetained, &L::row_persist_retained),
    item(A::PickFolder, I::StorageDir, &L::row_storage_dir, F::StorageDir),
    header(&L::sec_tls),
    item(A::Toggle, I::TlsEnabled, &L::row_tls_enabled),
    item(A::Editor, I::TlsPort, &L::row_tls_port, F::TlsPort),
    item(A::PickFile, I::TlsCert, &L::row_tls_cert, F::TlsCert),
    item(A::PickFile, I::TlsKey, &L::row_tls_key, F::TlsKey),
    item(A::PickFile, I::TlsCa, &L::row_tls_ca, F::TlsCa),
    item(A::Toggle, I::TlsVerifyPeer, &L::row_tls_verify_peer),
    item(A::Toggle, I::TlsFailNoPeer, &L::row_tls_fail_no_peer),
    header(&L::sec_bridge),
    item(A::Toggle, I::BridgeEnabled, &L::row_bridge_enabled),
    item(A::Toggle, I::BridgeTls, &L::row_bridge_tls),
    item(A::PickFile, I::BridgeCa, &L::row_bridge_ca, F::BridgeCa),
    item(A::Editor, I::BridgeHost, &L::row_bridge_host, F::BridgeHost),
    item(A::Editor, I::BridgePort, &L::row_bridge_port, F::BridgePort),
    item(A::Toggle, I::BridgeProto, &L::row_bridge_proto),
    item(A::Editor, I::BridgeClientId, &L::row_bridge_client_id, F::BridgeClientId),
    item(A::Editor, I::BridgeUsername, &L::row_bridge_username, F::BridgeUsername),
    item(A::Editor, I::BridgePassword, &L::row_bridge_password, F::BridgePassword),
    item(A::Editor, I::BridgeForwardTopic, &L::row_bridge_fwd_topic, F::BridgeForwardTopic),
    item(A::Editor, I::BridgeSubscriptionTopic, &L::row_bridge_sub_topic, F::BridgeSubscriptionTopic),
}};

}  // namespace

const std::array<SettingsRowDef, kSettingsRows>& settings_rows() { return kRows; }

// The range test comes first, so any row number may be passed.
bool is_settings_item(std::size_t row) { return row < kSettingsRows && kRows[row].action != A::Header; }

// From row 7 the scan passes header 8 and returns 9; from row 38 nothing is left and the result is
// empty.
std::optional<std::size_t> next_settings_item(std::size_t row) {
    for (std::size_t r = row + 1; r < kSettingsRows; ++r) {
        if (is_settings_item(r)) return r;
    }
    return std::nullopt;
}

std::optional<std::size_t> prev_settings_item(std::size_t row) {
    // The condition compares before it decrements, so the scan starts at the row before and ends
    // after row 0 without wrapping. A row past the table is first clamped, and the scan then
    // starts at 38.
    for (std::size_t r = std::min(row, kSettingsRows); r-- > 0;) {
        if (is_settings_item(r)) return r;
    }
    return std::nullopt;
}

std::size_t settings_page_down(std::size_t row) {
    // A step with no further item keeps the row. From 7 the steps are 9, 10, 11, 12, 13, 14; from
    // 33 the fifth reaches 38 and the sixth stays there.
    for (int i = 0; i < 6; ++i) row = next_settings_item(row).value_or(row);
    return row;
}

std::size_t settings_page_up(std::size_t row) {
    // From 14 the steps are 13, 12, 11, 10, 9, 7, passing header 8.
    for (int i = 0; i < 6; ++i) row = prev_settings_item(row).value_or(row);
    return row;
}

}  // namespace vantrel::tui
