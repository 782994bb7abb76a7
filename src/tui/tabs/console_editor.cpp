/*
 * Turns key events for the Console prompt into changes of TuiApp and requests on the daemon link.
 * Typing edits console_input, Up and Down replace it from console_history, and Tab extends it or
 * logs the possible words. Enter takes the line out of the prompt, runs it through the executor on
 * app.settings, copies the outcome into the app and then carries out the action it names.
 * history_pos is set only while history is being browsed, and console_scroll counts log entries
 * back from the newest one.
 */
#include "tui/tabs/console_editor.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "config/text.hpp"
#include "console_cmd/execute.hpp"
#include "console_cmd/settings_keys.hpp"
#include "console_cmd/words.hpp"
#include "lang/lang_select.hpp"
#include "term/term_names.hpp"
#include "term/text.hpp"

namespace vantrel::tui {
namespace {

// Candidates are not sorted later, so the order here is the order in which Tab lists them.
constexpr std::array<std::string_view, 12> kUserSubcommands = {
    "list", "add", "del", "rm", "rename", "passwd", "genkey", "import", "export", "enable", "disable", "acl"};
// The subcommands whose next word is an existing account name. "add" is left out because its name
// is new, so Tab offers nothing after it.
constexpr std::array<std::string_view, 8> kUserNameSubcommands = {"del",    "rm",     "acl",    "rename",
                                                                  "passwd", "genkey", "enable", "disable"};
// Keys whose value completes to on or off. A key that is neither here nor handled by name in
// third_word_candidates gets no value candidates.
constexpr std::array<std::string_view, 11> kSwitchKeys = {
    "ws",           "wss",         "tls", "auth", "bridge", "persist", "bridge_tls", "require_auth", "tls_verify_peer",
    "persist_retained", "tls_fail_no_peer"};
constexpr std::array<std::string_view, 2> kOnOff = {"on", "off"};
constexpr std::array<std::string_view, 2> kBindValues = {"local", "network"};
constexpr std::array<std::string_view, 2> kProtoValues = {"311", "5"};

bool contains(std::span<const std::string_view> list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::vector<std::string> to_strings(std::span<const std::string_view> list) {
    return {list.begin(), list.end()};
}

std::vector<std::string> second_word_candidates(std::string_view first) {
    if (first == "user") return to_strings(kUserSubcommands);
    if (first == "lang") return to_strings(lang::LANG_CODES);
    if (first == "get" || first == "set") return to_strings(console_cmd::settings_keys());
    return {};
}

// The second word must match in full: "user passwd " offers the account names from the edited
// settings, while "user list " gives an empty list, which leaves the prompt as it is.
std::vector<std::string> third_word_candidates(const TuiApp& app, std::string_view first, std::string_view second) {
    if (first == "set") {
        if (contains(kSwitchKeys, second)) return to_strings(kOnOff);
        if (second == "bind") return to_strings(kBindValues);
        if (second == "bridge_proto") return to_strings(kProtoValues);
        return {};
    }
    if (first == "user" && contains(kUserNameSubcommands, second)) {
        std::vector<std::string> names;
        for (const auto& u : app.settings.users) names.push_back(u.username);
        return names;
    }
    return {};
}

// The longest common prefix, cut back to a whole character.
std::string common_prefix(const std::vector<std::string>& words) {
    // Needs at least one word, since front() on an empty vector is undefined; the caller has
    // already returned when there are no candidates.
    std::string prefix = words.front();
    for (const auto& w : words) {
        std::size_t n = 0;
        while (n < prefix.size() && n < w.size() && prefix[n] == w[n]) ++n;
        prefix.resize(n);
    }
    // The loop above compares bytes, so it can stop inside a UTF-8 character. For "é" (C3 A9) and
    // "è" (C3 A8) it keeps C3; the next byte, A9, is a continuation byte, so n steps back from 1
    // to 0.
    std::size_t n = prefix.size();
    while (n > 0 && n < words.front().size() && (static_cast<unsigned char>(words.front()[n]) & 0xC0) == 0x80) --n;
    prefix.resize(n);
    return prefix;
}

void history_back(TuiApp& app) {
    if (app.console_history.empty()) return;
    // The first Up starts at the newest entry, later ones go one older, and the oldest entry
    // repeats. The text in the prompt is overwritten, not saved.
    const std::size_t pos = !app.history_pos ? app.console_history.size() - 1
                                             : (*app.history_pos == 0 ? 0 : *app.history_pos - 1);
    app.history_pos = pos;
    app.console_input = app.console_history[pos];
}

void history_forward(TuiApp& app) {
    if (!app.history_pos) return;
    // Adding one on the left avoids size() - 1, which would wrap round for an empty history. Going
    // past the newest entry ends browsing with an empty prompt.
    if (*app.history_pos + 1 < app.console_history.size()) {
        app.history_pos = *app.history_pos + 1;
        app.console_input = app.console_history[*app.history_pos];
    } else {
        app.history_pos.reset();
        app.console_input.clear();
    }
}

bool run_line(TuiApp& app, DaemonLink& link) {
    // The line is copied before console_input is cleared, so it stays intact for the rest of the
    // function.
    const std::string line(config::trim(app.console_input));
    app.console_input.clear();
    app.history_pos.reset();
    app.console_scroll = 0;
    if (line.empty()) return false;
    // A password typed here is shown and kept masked, never as typed.
    const std::string shown = console_cmd::masked_command_line(line);
    app.console_history.push_back(shown);
    app.push_log("> " + shown);

    const bool running = link.connected && link.broker_running;
    // The served settings are handed over only while the daemon is connected and its broker runs;
    // otherwise the executor gets a null pointer.
    const console_cmd::BrokerView broker{running, running && app.served ? &*app.served : nullptr};
    // The executor needs the line as typed: with the masked form, a new password would become the
    // asterisks.
    auto outcome =
        console_cmd::execute_console_command(line, app.settings, broker, app.telemetry, app.lang, app.users_row, true);
    // Clearing comes after the echo and before the outcome's lines are logged, so "cls" removes
    // its own echo while lines returned by the same command would stay.
    if (outcome.clear) app.console_log.clear();
    if (outcome.settings_changed) app.dirty = true;
    if (outcome.new_lang) {
        app.lang = std::move(outcome.new_lang->pack);
        app.settings.language = std::move(outcome.new_lang->argument);
        app.dirty = true;
    }
    for (const auto& l : outcome.lines) app.push_log(l);

    using console_cmd::ConsoleAction;
    switch (outcome.action) {
        case ConsoleAction::Start: spawn_daemon(app, link); return false;
        case ConsoleAction::Stop: remote_stop(app, link); return false;
        case ConsoleAction::Restart: remote_restart(app, link); return false;
        case ConsoleAction::Save: remote_save(app, link); return false;
        // The result of the push is dropped on purpose, so a refused reset leaves app.status as it
        // was.
        case ConsoleAction::Reset: (void)push_settings_to_daemon(link, app.settings); return false;
        case ConsoleAction::Exit: return true;
        case ConsoleAction::Shutdown:
            // With no daemon connected there is nothing to shut down, so the interface just quits.
            // Otherwise the flag asks for confirmation first and the interface keeps running.
            if (!link.connected) return true;
            app.kill_confirm = true;
            return false;
        case ConsoleAction::None: return false;
    }
    return false;
}

}  // namespace

void complete_console_input(TuiApp& app) {
    const std::string& input = app.console_input;
    const auto words = console_cmd::split_words(input);
    // A trailing blank means the next word is being started: "user" completes the command itself,
    // "user " its subcommand. Words after the third are not completed.
    const bool blank_end = !input.empty() && input.back() == ' ';

    std::vector<std::string> candidates;
    std::string prefix;
    if (words.empty()) {
        candidates = to_strings(console_cmd::console_commands());
    } else if (words.size() == 1 && !blank_end) {
        candidates = to_strings(console_cmd::console_commands());
        prefix = words[0];
    } else if ((words.size() == 1 && blank_end) || (words.size() == 2 && !blank_end)) {
        candidates = second_word_candidates(words[0]);
        if (words.size() == 2) prefix = words[1];
    } else if ((words.size() == 2 && blank_end) || (words.size() == 3 && !blank_end)) {
        candidates = third_word_candidates(app, words[0], words[1]);
        if (words.size() == 3) prefix = words[2];
    } else {
        return;
    }
    std::erase_if(candidates, [&](const std::string& c) { return !c.starts_with(prefix); });
    if (candidates.empty()) return;

    // The input up to the word being completed (the blank before it stays).
    std::string base = input;
    // rfind takes the last occurrence, which is the word at the end: for "set ws of" it finds
    // position 7, base becomes "set ws ", and "off " is added to it.
    if (!blank_end && !words.empty()) base.resize(input.rfind(words.back()));

    // The blank added after a sole match lets the next Tab go straight on to the following word.
    if (candidates.size() == 1) {
        app.console_input = base + candidates.front() + " ";
        return;
    }
    const std::string common = common_prefix(candidates);
    // "re" matches restart and reset and grows to "res"; a second Tab finds nothing longer than
    // "res" and falls through to the listing.
    if (common.size() > prefix.size()) {
        app.console_input = base + common;
        return;
    }
    std::string listing;
    for (const auto& c : candidates) listing += "  " + c;
    // Back to the newest entries, or the listing could be logged out of view.
    app.console_scroll = 0;
    app.push_log(listing);
}

bool handle_console_key(const KeyEvent& key, TuiApp& app, DaemonLink& link) {
    switch (key.code) {
        case KeyCode::Char:
            // Ctrl+L is the one Control key bound here; any other (Ctrl+U,
            // Ctrl+W, Ctrl+A, ...) types nothing: its letter would otherwise
            // land in the command about to be run. Alt alone changes nothing.
            if (key.mods & kCtrl) {
                if (key.ch == U'l') {
                    app.console_log.clear();
                    app.console_scroll = 0;
                }
            } else {
                append_char(app.console_input, key.ch);
            }
            return false;
        case KeyCode::Backspace: pop_char(app.console_input); return false;
        case KeyCode::Up: history_back(app); return false;
        case KeyCode::Down: history_forward(app); return false;
        // The log is drawn newest first, so Page Up moves towards newer entries and Page Down
        // towards older ones. The comparison keeps the unsigned offset from wrapping below 0.
        case KeyCode::PageUp: app.console_scroll = app.console_scroll > 10 ? app.console_scroll - 10 : 0; return false;
        case KeyCode::PageDown:
            app.console_scroll = std::min(app.console_scroll + 10, app.console_log.size());
            return false;
        case KeyCode::Tab: complete_console_input(app); return false;
        case KeyCode::Enter: return run_line(app, link);
        default: return false;
    }
}

}  // namespace vantrel::tui
