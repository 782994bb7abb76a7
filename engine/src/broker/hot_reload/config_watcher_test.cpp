/*
 * Drives the watcher in two ways: by calling check_and_reload directly, one tick at a time, and by
 * starting the real task with a short period. The direct tests set modification times by hand and
 * compare the exact log lines, the event and the shared state after each tick, with no timer
 * involved. The started test waits for the broadcast event under a time limit, since the task runs
 * beside it.
 */
#include "broker/hot_reload/config_watcher.hpp"

#include "broker/auth/test_temp_dir.hpp"
#include "broker/config/json_reader/broker_config.hpp"
#include "broker/hot_reload/log_target.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::broker::hot_reload {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using auth::testing::TempDir;
using log::Level;
using Line = std::pair<Level, std::string>;

// Keeps only the lines of this module's target, so logging from elsewhere cannot disturb the
// comparison. Order is kept, so comparing the vectors also checks the sequence of the lines.
std::vector<Line> lines_of(const log::Capture& logs) {
    std::vector<Line> out;
    for (const auto& e : logs.events()) {
        if (e.target == kTarget) out.emplace_back(e.level, e.message);
    }
    return out;
}

// Every other field keeps its default. A file that sets only max_clients parses to the same
// configuration, which lets the tests predict its content hash.
config::BrokerConfig with_max_clients(std::uint64_t n) {
    config::BrokerConfig c;
    c.max_clients = n;
    return c;
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One watched file through a broker's life, one tick per row: what was done
// to the file, then what the tick logged, whether it announced a change and
// which configuration is current afterwards.
TEST(ConfigWatcher, EachTickOfAWatchedFile) {
    // Both texts describe one configuration: the second adds only whitespace, another key order
    // and a field at its default value, so their hashes are equal.
    const std::string running = R"({"max_clients": 100})";
    const std::string relaid = "{\n  \"retain_available\" : true,\n  \"max_clients\" : 100\n}\n";
    const std::string broken = "{\"max_clients\": 100,";
    struct Step {
        const char* what;
        std::optional<std::string> content;  // none: the file is deleted
        std::chrono::seconds mtime;
        std::vector<Line> logged;
        std::optional<std::uint64_t> announced;  // the new max_clients of the event sent
        std::uint64_t current;                   // max_clients of current_config afterwards
    };

    runtime::Runtime rt(1);
    TempDir dir;
    const auto path = dir.write("engine.json", running);
    const FileTime base = std::filesystem::last_write_time(path);
    // Plain quotes are enough here because this path is taken to hold nothing the log would
    // escape; the last test covers a name with quotes.
    const std::string changed = "Configuration file changed, reloading: \"" + path.string() + "\"";
    const Line reloading{Level::Info, changed};
    const Line same_hash{Level::Debug, "Configuration file changed but content hash unchanged"};
    const Line taken_over{Level::Info, "Configuration successfully reloaded"};
    const Line gone{Level::Warn,
                    "Error checking configuration file: IO error: Failed to read config file metadata: No such file or "
                    "directory"};
    // The reader itself supplies the text, so the test fixes the prefix and the passing on of the
    // error, not the parser's wording.
    const Line parse_error{Level::Error, "Failed to reload configuration: " +
                                             config::json_reader::broker_config_from_json_text(broken).error().to_string()};

    // The rows form one history and depend on their order. The refused 0 at 20s leaves the last
    // hash at that of 100, so the correction at 25s meets an equal hash. After 200 is taken over
    // at 50s, the copy at -100s is older than the recorded time and goes unseen although its
    // content differs, and the file put back at 60s passes that time again.
    const Step steps[] = {
        {"the first look only records the time", running, 0s, {}, std::nullopt, 100},
        {"re-saved with other layout, key order and an explicit default", relaid, 10s, {reloading, same_hash},
         std::nullopt, 100},
        {"max_clients 0 is refused",
         R"({"max_clients": 0})",
         20s,
         {reloading,
          {Level::Error,
           "Invalid configuration file, ignoring reload: Configuration error: max_clients must be greater than 0"}},
         std::nullopt,
         100},
        {"the correction is compared with the last one taken over, not the refused one", running, 25s,
         {reloading, same_hash}, std::nullopt, 100},
        {"a parse error", broken, 30s, {reloading, parse_error}, std::nullopt, 100},
        {"touched again unrepaired: the error once more", broken, 40s, {reloading, parse_error}, std::nullopt, 100},
        {"a real change is taken over and announced", R"({"max_clients": 200})", 50s, {reloading, taken_over}, 200,
         200},
        {"an older copy put back is not seen", running, -100s, {}, std::nullopt, 200},
        {"deleted", std::nullopt, 0s, {gone}, std::nullopt, 200},
        {"still deleted: the warning at every tick", std::nullopt, 0s, {gone}, std::nullopt, 200},
        {"put back with a later time", R"({"max_clients": 300})", 60s, {reloading, taken_over}, 300, 300},
    };

    // Starts with the configuration the file already holds, as a running broker would. The task is
    // not started, so ticks happen only where the loop makes them.
    ConfigWatcher watcher(path, with_max_clients(100));
    // Subscribed before the first tick, since a receiver sees only what is sent after it.
    auto rx = watcher.subscribe();
    // A copy, but its pointers share the watcher's state, so the accessors below show what each
    // tick did.
    WatchTarget target = watcher.watch_target();
    // Tracks the hash expected in last_hash and moves only when a row announces a change, so it
    // also gives the next event's old_hash.
    std::uint64_t hash = content_hash(with_max_clients(100));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.content) {
            dir.write("engine.json", *s.content);
            std::filesystem::last_write_time(path, base + s.mtime);
        } else {
            std::filesystem::remove(path);
        }
        // A new capture for each row, so the comparison sees the lines of this tick alone.
        log::Capture logs;
        // The event's time is in whole seconds and the tick may cross a second boundary, so it is
        // checked against a range from before to after the tick.
        const std::uint64_t before = unix_now();
        rt.block_on(check_and_reload(target));
        EXPECT_EQ(lines_of(logs), s.logged);

        // The tick has finished, so an event it sent is already waiting and try_recv needs no
        // delay. Rows without a change must leave the receiver empty.
        auto event = rx.try_recv();
        if (s.announced) {
            ASSERT_TRUE(event);
            const std::uint64_t new_hash = content_hash(with_max_clients(*s.announced));
            EXPECT_EQ(event->config_path, path);
            EXPECT_EQ(event->old_hash, hash);
            EXPECT_EQ(event->new_hash, new_hash);
            EXPECT_GE(event->timestamp, before);
            EXPECT_LE(event->timestamp, unix_now());
            hash = new_hash;
        } else {
            EXPECT_FALSE(event);
        }
        // Read without the lock, which is fine as no watch task runs beside this loop.
        EXPECT_EQ(watcher.current_config()->value.max_clients, s.current);
        EXPECT_EQ(watcher.last_hash()->value, hash);
    }
}

// No receiver is subscribed, so the send reaches nobody. The warning must not undo or stop the
// take-over: configuration, hash and success line are all still expected.
TEST(ConfigWatcher, WithNobodyListeningAChangeIsStillTakenOver) {
    runtime::Runtime rt(1);
    TempDir dir;
    const auto path = dir.write("engine.json", R"({"max_clients": 100})");
    ConfigWatcher watcher(path, with_max_clients(100));
    WatchTarget target = watcher.watch_target();
    rt.block_on(check_and_reload(target));  // records the time

    dir.write("engine.json", R"({"max_clients": 5})");
    // Pushed 10 seconds ahead because both writes may fall within one tick of the file system's
    // clock, and an equal time is no change.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 10s);
    log::Capture logs;
    rt.block_on(check_and_reload(target));
    const std::vector<Line> expected = {
        {Level::Info, "Configuration file changed, reloading: \"" + path.string() + "\""},
        {Level::Warn, "Failed to send config change notification: channel closed"},
        {Level::Info, "Configuration successfully reloaded"},
    };
    EXPECT_EQ(lines_of(logs), expected);
    EXPECT_EQ(watcher.current_config()->value.max_clients, 5u);
    EXPECT_EQ(watcher.last_hash()->value, content_hash(with_max_clients(5)));
}

// Waits at most `limit` for the next event.
asio::awaitable<std::optional<ConfigChangeEvent>> next_event(ChangeReceiver& rx, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever finishes first decides, and the other wait is cancelled. Index 0 is the receive
    // and index 1 the timer, so a timeout gives nullopt, as does a receive that ends without an
    // event.
    auto got = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    if (got.index() != 0 || !std::get<0>(got)) co_return std::nullopt;
    co_return *std::get<0>(got);
}

// Runs the real task, so this covers what the direct ticks leave out: the time recorded at start,
// the spawn and the timer.
TEST(ConfigWatcher, StartedItRecordsTheTimeThenTicksOnItsOwn) {
    runtime::Runtime rt(2);
    TempDir dir;
    // The quotes in the file name make the escaping in the started line visible: each must appear
    // there with a backslash before it.
    const auto path = dir.write("say \"hi\".json", R"({"max_clients": 100})");
    log::Capture logs;
    // The short period replaces the default of 5 seconds so that the change is picked up quickly.
    ConfigWatcher watcher(path, with_max_clients(100), 20ms);
    auto rx = watcher.subscribe();
    rt.block_on(watcher.start_monitoring());

    // start_monitoring records the time before it spawns the task, so the value is there as soon
    // as it returns, whether or not the first tick has run.
    const auto recorded = rt.block_on(watcher.last_modified()->get());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, std::filesystem::last_write_time(path));
    EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Starting configuration hot-reload system"));
    const std::string quoted = "\"" + dir.path().string() + "/say \\\"hi\\\".json\"";
    EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Configuration hot-reload system started, monitoring: " + quoted));

    dir.write("say \"hi\".json", R"({"max_clients": 9})");
    // The task may tick between the write and this line and take the new content over already. The
    // later time then meets an equal hash and sends nothing more, so the event checked below is
    // the same either way.
    std::filesystem::last_write_time(path, *recorded + 10s);
    // The limit is 250 periods long, so a slow machine has ample room, while a task that never
    // ticks fails the test instead of hanging it.
    auto event = rt.block_on(next_event(rx, 5000ms));
    ASSERT_TRUE(event) << "the task took the change up by itself";
    EXPECT_EQ(event->new_hash, content_hash(with_max_clients(9)));
    // Read through the lock this time, because the watch task is still running.
    EXPECT_EQ(rt.block_on(watcher.current_config()->get()).max_clients, 9u);
}

}  // namespace
}  // namespace quenlo::broker::hot_reload
