#include "log/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Sinks are swapped while other threads emit (the filter's fast path and the
// write take no lock): every capture sees events, and a replaced sink is
// never called once it is gone.
TEST(Log, SinkSwapsWhileOtherThreadsEmit) {
    std::atomic<bool> stop{false};
    std::atomic<int> outside{0};
    set_sink([&outside](const Event&) { outside.fetch_add(1); });
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        emitters.emplace_back([&stop] {
            while (!stop.load()) QLOG_INFO("quenlo::test", "tick", {{"n", "1"}});
        });
    }
    while (outside.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) {
        Capture cap(Level::Info);
        while (!cap.contains(Level::Info, "quenlo::test", "tick")) std::this_thread::yield();
    }
    stop = true;
    for (auto& t : emitters) t.join();
    set_sink({});
}

}  // namespace
}  // namespace quenlo::log
