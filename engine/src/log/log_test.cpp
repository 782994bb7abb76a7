#include "log/log.hpp"

#include <gtest/gtest.h>

namespace quenlo::log {
namespace {

TEST(Log, CaptureRecordsLevelTargetMessageAndFields) {
    Capture cap;
    QLOG_WARN("quenlo::broker::server", "Accept error", {{"error", "boom"}});
    QLOG_TRACE("quenlo::broker::router", "Routing");
    ASSERT_EQ(cap.events().size(), 2u);
    EXPECT_TRUE(cap.contains(Level::Warn, "quenlo::broker::server", "Accept error"));
    EXPECT_EQ(cap.events()[0].rendered(), "Accept error error=boom");
    EXPECT_TRUE(cap.any_contains("boom"));
    EXPECT_FALSE(cap.any_contains("secret"));
}

TEST(Log, FilterLongestPrefixWins) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {"info", Level::Info, "quenlo::broker", true},
        {"info", Level::Debug, "quenlo::broker", false},
        {"warn,quenlo::broker=debug", Level::Debug, "quenlo::broker::router", true},
        {"warn,quenlo::broker=debug", Level::Info, "quenlo::transport", false},
        {"debug,quenlo::broker::router=error", Level::Warn, "quenlo::broker::router", false},
        {"debug,quenlo::broker::router=error", Level::Debug, "quenlo::broker::routerx", true},
        {"", Level::Info, "x", true},
    };
    for (const auto& c : cases) {
        set_filter(c.filter);
        EXPECT_EQ(enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
    }
    set_filter("info");
}

}  // namespace
}  // namespace quenlo::log
