/*
 * Turns two environment values and the terminal state into logger settings, then applies them to
 * the engine's log once per process. The decision is kept apart from the environment so that it
 * can be tested with plain arguments.
 */
#include "cli/logger.hpp"

#include "log/log.hpp"
#include "platform/terminal.hpp"

#include <cstdlib>
#include <mutex>

namespace vantrel::cli {

LoggerSettings logger_settings(const char* filter_value, const char* style_value, bool stderr_is_terminal) {
    LoggerSettings s;
    s.filter = (filter_value != nullptr && filter_value[0] != '\0') ? filter_value : "info";
    // Matching is exact and case-sensitive; an empty value ends in the terminal branch, like
    // "auto".
    const std::string_view style = style_value != nullptr ? style_value : "auto";
    if (style == "always") {
        s.colour = true;
    } else if (style == "never") {
        s.colour = false;
    } else {
        s.colour = stderr_is_terminal;
    }
    return s;
}

void install_logger() {
    static std::once_flag once;
    // Concurrent callers wait here until the first has finished applying both settings.
    std::call_once(once, [] {
        const LoggerSettings s = logger_settings(std::getenv(kLogFilterVar.data()), std::getenv(kLogStyleVar.data()),
                                                 platform::stderr_is_terminal());
        quenlo::log::set_filter(s.filter);
        quenlo::log::set_stderr_colour(s.colour);
    });
}

}  // namespace vantrel::cli
