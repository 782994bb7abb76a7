/*
 * Checks the logger from two sides. Capture records events in memory, so their level, target,
 * message and fields can be compared, while stderr_of points descriptor 2 at a pipe, so the exact
 * bytes written can be. The filter, the sink and the colour switch are set through free functions
 * and outlive a test, so each test that changes one leaves it at a plain setting when it ends.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::log {
namespace {

TEST(Log, CaptureRecordsLevelTargetMessageAndFields) {
    Capture cap;
    QLOG_WARN("quenlo::broker::server", "Accept error", {{"error", "boom"}});
    QLOG_TRACE("quenlo::broker::router", "Routing");
    // The Trace event counts too: a Capture built without a level takes even the lowest one used
    // here.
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
    // With "warn,quenlo::broker=debug", the router target falls under the broker rule and Debug
    // passes, while quenlo::transport matches no rule and gets the default, warn, so Info is
    // dropped. A prefix has to end at a "::" boundary: routerx is not under quenlo::broker::router
    // and gets the default, debug. An empty filter still lets Info through.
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
    // The last case leaves an empty filter behind; later tests would otherwise run with it.
    set_filter("info");
}

// Sinks are swapped while other threads emit (the filter's fast path and the
// write take no lock): every capture sees events, and a replaced sink is
// never called once it is gone.
TEST(Log, SinkSwapsWhileOtherThreadsEmit) {
    std::atomic<bool> stop{false};
    std::atomic<int> outside{0};
    // This sink refers to a local variable, so it has to be removed before the test returns, and
    // only after the emitters have been joined.
    set_sink([&outside](const Event&) { outside.fetch_add(1); });
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        emitters.emplace_back([&stop] {
            while (!stop.load()) QLOG_INFO("quenlo::test", "tick", {{"n", "1"}});
        });
    }
    while (outside.load() == 0) std::this_thread::yield();
    // Each round installs a fresh Capture and leaves only after an emitter has reached it, so each
    // swap happens under live traffic. If events stopped arriving, this loop would hang rather
    // than fail an expectation.
    for (int i = 0; i < 50; ++i) {
        Capture cap(Level::Info);
        while (!cap.contains(Level::Info, "quenlo::test", "tick")) std::this_thread::yield();
    }
    stop = true;
    for (auto& t : emitters) t.join();
    set_sink({});
}

// What standard error receives while `emit` runs: fd 2 points at a pipe that
// a reader drains meanwhile.
template <typename F>
std::string stderr_of(F emit) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    // Keeps the real standard error open for restoring later. Once the pipe's write end has been
    // copied to fd 2 and closed, fd 2 is the one writer left, which the end-of-file below depends
    // on.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[1]);
    std::string got;
    // Draining has to run alongside emit: a pipe holds a limited amount, and a writer that filled
    // it would block for ever if reading began only afterwards.
    std::thread reader([&got, fd = pipe_fds[0]] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    emit();
    ::dup2(saved, STDERR_FILENO);  // the pipe's last writer goes: the reader sees its end
    ::close(saved);
    // The reader appends to `got` until it sees the end, so the string may be used only after this
    // join.
    reader.join();
    ::close(pipe_fds[0]);
    return got;
}

// Threads write to standard error at once: every line arrives whole, once,
// in the logger's format, long ones too.
TEST(Log, StandardErrorLinesFromManyThreadsArriveWhole) {
    // The fixed column numbers used below hold only without colour sequences in the line.
    set_stderr_colour(false);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // The system may interleave pipe writes longer than PIPE_BUF, so these lines stay whole only
    // if the logger keeps writers apart.
    const std::string long_tail(6000, 'x');  // over PIPE_BUF
    const std::string out = stderr_of([&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t, &long_tail] {
                for (int n = 0; n < kLines; ++n) {
                    // True for n = 0, 50, 100 and 150: four long lines per thread, mixed in with
                    // short ones.
                    const bool long_line = n % 50 == 0;
                    QLOG_INFO(
                        "quenlo::test", "line",
                        {{"t", std::to_string(t)}, {"n", std::to_string(n)}, {"tail", long_line ? long_tail : "-"}});
                }
            });
        }
        // Joining inside the callback makes sure that all lines are written before fd 2 is
        // restored.
        for (auto& w : writers) w.join();
    });
    std::map<std::string, int> seen;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated: " << out.substr(start, 80);
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        // 2026-12-16T09:05:51.588560Z  info quenlo::test: line t=3 n=17 tail=-
        // (another test's threads may still log a line of their own)
        ASSERT_GT(line.size(), 34u);
        // The timestamp fills columns 0 to 25 and its Z is column 26. A space, the level padded to
        // five characters and another space follow, so the target begins at column 34.
        ASSERT_TRUE(line[4] == '-' && line[10] == 'T' && line[26] == 'Z') << line.substr(0, 80);
        const std::string body = line.substr(34);
        if (!body.starts_with("quenlo::test: line t=")) continue;
        EXPECT_EQ(line.substr(26, 7), "Z  info");
        const std::size_t tail = body.find(" tail=");
        ASSERT_NE(tail, std::string::npos);
        const std::string rest = body.substr(tail + 6);
        EXPECT_TRUE(rest == "-" || rest == long_tail) << rest.size();
        // The key is the part before the tail, such as "quenlo::test: line t=3 n=17", which is
        // unique to one call.
        ++seen[body.substr(0, tail)];
    }
    // 8 * 200 = 1600 distinct keys: a lost line makes the map smaller, and a repeated one raises
    // its count above 1.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

TEST(Log, StandardErrorColoursOnlyTheLevel) {
    struct Case {
        bool colour;
        std::string_view level_text;
    };
    // The level is right-aligned to five characters, so "info" has a padding space, and that space
    // lies inside the colour sequence while the separator before it does not.
    const Case cases[] = {{false, "  info quenlo::test: hello\n"},
                          {true, " \033[32m info\033[m quenlo::test: hello\n"}};
    for (const auto& c : cases) {
        set_stderr_colour(c.colour);
        const std::string out = stderr_of([] { QLOG_INFO("quenlo::test", "hello"); });
        ASSERT_GT(out.size(), 27u);
        // Comparison starts at the Z, since the 26 characters before it change with the clock.
        EXPECT_EQ(out.substr(26), std::string("Z") + std::string(c.level_text)) << c.colour;
    }
    set_stderr_colour(false);
}

}  // namespace
}  // namespace quenlo::log
