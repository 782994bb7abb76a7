#pragma once
// TuiApp: the terminal interface's whole state. The event loop, the key
// handlers and the renderer all take it by reference; nothing else holds it.
// The renderer changes only view state (the hit areas).
//
// Thread safety: main thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cat_pet/cat.hpp"
#include "config/settings.hpp"
#include "file_picker/edit_field.hpp"
#include "file_picker/file_picker.hpp"
#include "lang/lang_pack.hpp"
#include "telemetry/telemetry_snapshot.hpp"
#include "term/term_names.hpp"
#include "term/widgets.hpp"
#include "tui/hit_area.hpp"

namespace vantrel::tui {

enum Tab : std::uint8_t { kTabInfo = 0, kTabConsole = 1, kTabUsers = 2, kTabSettings = 3, kTabAbout = 4, kTabHelp = 5 };
inline constexpr std::uint8_t kTabCount = 6;

inline constexpr std::size_t kConsoleLogCap = 1000;

// What the Info tab shows of the machine; fixed in tests.
struct HostFacts {
    std::uint64_t pid = 0;
    unsigned cpus = 0;     // 0: unknown
    std::string platform;  // "linux/x86_64"
    static HostFacts current();
};

struct TuiApp {
    TuiApp(config::StandaloneBrokerConfig settings, lang::LangPack lang, std::filesystem::path config_path,
           std::filesystem::path runtime_dir, std::filesystem::path socket_path);

    TableView settings_table{.selected = 1, .first = 0};  // selection mirrors settings_row
    std::optional<std::size_t> history_pos;
    std::optional<EditState> edit;
    std::optional<FilePicker> picker;
    config::StandaloneBrokerConfig settings;
    // While the daemon's broker runs: the settings it was started with, which
    // differ from `settings` until the next restart (or after one that fell
    // back to them).
    std::optional<config::StandaloneBrokerConfig> served;
    lang::LangPack lang;
    std::filesystem::path config_path;
    std::filesystem::path runtime_dir;
    std::filesystem::path socket_path;
    std::string console_input;
    std::vector<std::string> console_history;
    std::deque<std::string> console_log;
    std::vector<HitArea> hit_areas;
    std::string status;
    telemetry::TelemetrySnapshot telemetry;
    std::size_t settings_row = 1;  // always an item row of the Settings table
    std::size_t users_row = 0;
    std::size_t users_first = 0;  // the first user the list shows; kept by the drawing
    std::uint64_t info_scroll = 0;
    std::size_t console_scroll = 0;
    std::size_t help_scroll = 0;
    std::uint64_t log_seq = 0;
    std::uint64_t settings_rev = 0;
    bool donate_open = false;
    bool kill_confirm = false;
    bool quit = false;
    bool dirty = false;
    std::uint8_t tab = kTabInfo;
    HostFacts host = HostFacts::current();
    CatPet cat;
    // Puts a text on the terminal's clipboard (OSC 52); tests catch it instead.
    std::function<void(std::string_view)> copy_to_clipboard;

    // What the status line and the Info tab show of the listeners: the
    // settings the running broker serves, else the settings edited here.
    const config::StandaloneBrokerConfig& listening(bool running) const {
        return running && served ? *served : settings;
    }

    // Appends "[hh:mm:ss] text" (UTC) and keeps the newest 1000 lines.
    void push_log(std::string_view text);
    void push_log_at(std::string_view text, std::chrono::system_clock::time_point now);
};

}  // namespace vantrel::tui
