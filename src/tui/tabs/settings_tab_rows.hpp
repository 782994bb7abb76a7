#pragma once
// The Settings tab's fixed table: 39 rows in five sections. A header row only
// names its section; an item row names one setting, its label, and what Enter
// does on it. The key handlers and the renderer both read this one table.
//
//   row 0  header "Control"        row 10  item MqttPort  (line editor, MqttPort)
//   row 1  item   Start            row 18  item StorageDir (picker, folders only)
//
// Moving over the table visits item rows only: Down from row 7 goes to row 9.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "file_picker/edit_field.hpp"
#include "lang/lang_pack.hpp"

namespace vantrel::tui {

// The settings the item rows name; the values are stable (0..33).
enum class SettingItem : std::uint8_t {
    Start, Stop, Restart, Save, Reset, Bind, MqttPort, WsEnabled, WsPort, WssEnabled, WssPort,
    RequireAuth, PersistRetained, StorageDir, TlsEnabled, TlsPort, TlsCert, TlsKey, TlsCa,
    TlsVerifyPeer, TlsFailNoPeer, BridgeEnabled, BridgeTls, BridgeCa, BridgeHost, BridgePort,
    BridgeProto, BridgeClientId, BridgeUsername, BridgePassword, BridgeForwardTopic,
    BridgeSubscriptionTopic, Language, LanguageFile
};

// What Enter (or a click) on an item row does.
enum class RowAction : std::uint8_t {
    Header, Start, Stop, Restart, Save, Reset, Language, Toggle, Editor, PickFile, PickFolder
};

struct SettingsRowDef {
    RowAction action;
    SettingItem item;  // meaningless on a header
    std::string lang::LangPack::*label;
    std::optional<EditField> field;  // the editor's or the picker's target
};

inline constexpr std::size_t kSettingsRows = 39;
inline constexpr std::size_t kFirstSettingsItem = 1;
inline constexpr std::size_t kLastSettingsItem = 38;

const std::array<SettingsRowDef, kSettingsRows>& settings_rows();

bool is_settings_item(std::size_t row);

// The nearest item row after (before) `row`, if any.
std::optional<std::size_t> next_settings_item(std::size_t row);
std::optional<std::size_t> prev_settings_item(std::size_t row);

// Six steps over item rows, stopping at the last (first) one.
std::size_t settings_page_down(std::size_t row);
std::size_t settings_page_up(std::size_t row);

}  // namespace vantrel::tui
