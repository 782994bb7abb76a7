#pragma once
// The leveled logger of the headless runs: the engine's log events go to standard error
// through spdlog, filtered and coloured as two environment variables say.
//
//   VANTREL_LOG        filter directives, e.g. "debug" or "warn,quenlo::broker=trace";
//                      unset or empty: "info"
//   VANTREL_LOG_STYLE  "always" or "never" colours the lines; "auto" (and anything
//                      else, or unset) colours them only when standard error is a terminal

#include <string>
#include <string_view>

namespace vantrel::cli {

inline constexpr std::string_view kLogFilterVar = "VANTREL_LOG";
inline constexpr std::string_view kLogStyleVar = "VANTREL_LOG_STYLE";

struct LoggerSettings {
    std::string filter;
    bool colour = false;

    bool operator==(const LoggerSettings&) const = default;
};

// The settings for the variables' values (null: unset).
LoggerSettings logger_settings(const char* filter_value, const char* style_value, bool stderr_is_terminal);

// Applies the settings from the process environment the first time it is called; later
// calls change nothing, so a logger set up earlier in the process stays as it is.
void install_logger();

}  // namespace vantrel::cli
