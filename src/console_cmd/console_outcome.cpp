/*
 * Builds the common kinds of command reply and cuts longer texts into lines. A change is an answer
 * with one more flag set, so both start from the same defaults.
 */
#include "console_cmd/console_outcome.hpp"

namespace vantrel::console_cmd {

ConsoleOutcome console_error_outcome(std::string text) {
    ConsoleOutcome o;
    o.lines.push_back(std::move(text));
    o.ok = false;
    return o;
}

ConsoleOutcome console_answer(std::string text) {
    ConsoleOutcome o;
    o.lines.push_back(std::move(text));
    return o;
}

ConsoleOutcome console_change(std::string text) {
    ConsoleOutcome o = console_answer(std::move(text));
    o.settings_changed = true;
    return o;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only a "\r" before a "\n" goes: "a\r" without a newline stays as it is, and "a\n\nb"
        // keeps its empty middle line.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace vantrel::console_cmd
