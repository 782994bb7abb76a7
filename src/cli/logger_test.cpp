/*
 * Checks logger_settings() through a table of filter, style and terminal values, without touching
 * the process environment or the installed logger.
 */
#include "cli/logger.hpp"

#include <gtest/gtest.h>

namespace vantrel::cli {
namespace {

TEST(LoggerSettings, FilterDefaultsToInfoAndStyleFollowsTheTerminalUnlessForced) {
    struct Case {
        const char* filter;
        const char* style;
        bool terminal;
        LoggerSettings expected;
    };
    // Forced styles are paired with the opposite terminal state, "always" with false and "never"
    // with true, so a result that merely followed the terminal would fail. The empty filter row
    // shows that "" gives "info", just as null does.
    const Case cases[] = {
        {nullptr, nullptr, false, {"info", false}},
        {nullptr, nullptr, true, {"info", true}},
        {"", "auto", true, {"info", true}},
        {"debug,quenlo::broker=trace", nullptr, false, {"debug,quenlo::broker=trace", false}},
        {"warn", "always", false, {"warn", true}},
        {"warn", "never", true, {"warn", false}},
        {nullptr, "sometimes", false, {"info", false}},
        {nullptr, "ALWAYS", true, {"info", true}},  // unknown spellings fall back to the terminal
        {nullptr, "ALWAYS", false, {"info", false}},
    };
    for (const Case& c : cases) {
        // The inputs are printed with a failure to identify its row; null is shown as "(unset)".
        EXPECT_EQ(logger_settings(c.filter, c.style, c.terminal), c.expected)
            << (c.filter ? c.filter : "(unset)") << " / " << (c.style ? c.style : "(unset)") << " / " << c.terminal;
    }
}

}  // namespace
}  // namespace vantrel::cli
