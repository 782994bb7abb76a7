/*
 * Checks the texts a new TuiApp starts with, the stamp push_log_at puts before a line, and the cap
 * on the log.
 */
#include "tui/app_state.hpp"

#include <gtest/gtest.h>

#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

TEST(AppStateTest, StartsWithTheReadyTextsAndKeepsTheNewestThousandStampedLines) {
    auto app = testing::make_app();
    ASSERT_EQ(app.console_log.size(), 1u);
    EXPECT_EQ(app.console_log.front(), app.lang.console_ready);
    EXPECT_EQ(app.status, app.lang.status_ready);

    // A whole number of days after the epoch is midnight UTC, so the seconds added below are the
    // time of day.
    const auto day = std::chrono::system_clock::time_point(std::chrono::seconds(86400LL * 19000));
    app.push_log_at("first", day + std::chrono::seconds(5));
    EXPECT_EQ(app.console_log.back(), "[00:00:05] first");
    app.push_log_at("late", day + std::chrono::seconds(23 * 3600 + 59 * 60 + 59));
    EXPECT_EQ(app.console_log.back(), "[23:59:59] late");
    app.push_log_at("before the epoch", std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    EXPECT_EQ(app.console_log.back(), "[00:00:00] before the epoch");

    app.console_log.clear();
    for (int i = 0; i < 1001; ++i) app.push_log_at(std::to_string(i), day);
    EXPECT_EQ(app.console_log.size(), 1000u);
    EXPECT_EQ(app.console_log.front(), "[00:00:00] 1");
}

}  // namespace
}  // namespace vantrel::tui
