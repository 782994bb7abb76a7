/*
 * Drives both backends through BrokerStorage over a directory of the test's own, with a clock
 * moved by hand. Building the storage again over the same directory stands for a restart, with a
 * shutdown before it or, for a crash, without one. The first half covers the file backend's
 * sessions, queues and expiry; the second covers the memory backend's retained snapshot, its two
 * alternating files, its generations and its recovery from damage. Many tests plant or alter files
 * by hand, then judge by the files, the log and the snapshot's state.
 */
#include "broker/storage/broker_storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "broker/storage/durable_sessions.hpp"
#include "broker/storage/record_writer.hpp"
#include "broker/storage/retained_snapshot.hpp"
#include "broker/storage/session_presence.hpp"
#include "broker/storage/stale_sessions.hpp"
#include "broker/storage/test_dir.hpp"
#include "broker/storage/test_records.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::storage {
namespace {

using namespace std::chrono_literals;
using testing::inflight;
using testing::queued;
using testing::read_text;
using testing::retained;
using testing::TestClock;
using testing::TestDir;
using testing::write_text;

// The log target that the snapshot's messages carry, compared so that a warning from elsewhere
// does not pass for one of them.
constexpr std::string_view kSnapshotTarget = "quenlo::broker::storage::retained_snapshot";

// A storage over a test directory, driven to completion one call at a time.
class Harness {
public:
    explicit Harness(config::StorageBackend backend = config::StorageBackend::File, bool retained_only = false) {
        config.backend = backend;
        config.base_dir = dir.path();
        config.persist_retained_only = retained_only;
    }

    // Blocks until the task ends and returns its result untouched, for calls that are expected to
    // fail or that return a plain value.
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return rt.block_on(std::move(task));
    }
    // For calls that must succeed: a failure is recorded with its error text, and the value comes
    // back without its Result.
    template <typename T>
    T ok(Task<T> task) {
        auto r = rt.block_on(std::move(task));
        EXPECT_TRUE(r) << r.error().to_string();
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // Builds the storage anew over the same directory, as a restarted broker does.
    Result<std::shared_ptr<BrokerStorage>> open() {
        // Returns the result without keeping the storage in the harness, so a test can look at a
        // failed opening or at the log of a start.
        return rt.block_on(create_storage(config, StorageOptions{clock.fn(), kMaxQueuedPerClient}));
    }
    // The storage before is gone first: it holds the directory while it lives.
    BrokerStorage& start() {
        storage.reset();
        storage = open().value();
        return *storage;
    }

    // Members are destroyed in reverse order, so the storage goes first, while the runtime, the
    // clock and the directory it uses still exist.
    TestDir dir;
    TestClock clock;
    config::StorageConfig config;
    runtime::Runtime rt{2, 2};
    std::shared_ptr<BrokerStorage> storage;
};

ClientSession rich_session(std::string id, SystemTime now) {
    auto s = ClientSession::create(std::move(id), true, 3600, now);
    s.subscriptions.set("a/+", StoredSubscription{QoS::AtLeastOnce, true, false, 1, 7, 5, true, 42});
    s.subscriptions.set("b/#", StoredSubscription{});
    // This value is 2^64 - 59, too large for a signed 64-bit integer and not exact as a double, so
    // it comes back equal just when the file keeps all 64 bits.
    s.change_only_state.last_payload_hashes["a/x"] = 18446744073709551557ull;
    s.user_id = "alice";
    return s;
}

// Covers the four kinds of record at once: sessions, queued messages, in-flight messages and
// retained messages. They are compared whole, so a field lost on the way to disk or back fails the
// test.
TEST(BrokerStorage, FileBackendStateSurvivesARestart) {
    Harness h;
    auto& first = h.start();
    auto s1 = rich_session("c1", h.clock.now);
    auto s2 = ClientSession::create("c2", false, std::nullopt, h.clock.now);
    h.ok(first.store_session(s1));
    h.ok(first.store_session(s2));
    auto q1 = queued("c1", "q/1", 1'700'000'000);
    auto q2 = queued("c1", "q/2", 1'700'000'001, 3600);
    // The second message also fills optional fields, among them raw bytes, while the first leaves
    // them at the helper's defaults.
    q2.user_properties = {{"k", "v"}};
    q2.content_type = "text/plain";
    q2.correlation_data = Bytes{1, 2};
    h.ok(first.queue_message(q1));
    h.ok(first.queue_message(q2));
    // Both records have packet id 7 and differ in direction, so one must not replace the other.
    auto in = inflight("c1", 7, InflightDirection::Inbound);
    auto out = inflight("c1", 7, InflightDirection::Outbound, 1'700'003'600);
    h.ok(first.store_inflight(in));
    h.ok(first.store_inflight(out));
    // The topic has slashes and a colon, and a slash cannot stand in a file name, so the topic
    // must come back from the record intact.
    auto r = retained("plant/line:1/temp");
    h.ok(first.store_retained(r.topic, r));
    h.ok(first.shutdown());

    // Starting again destroys the first storage, so the reference first must not be used after
    // this line.
    auto& second = h.start();
    EXPECT_EQ(h.ok(second.get_session("c1")), s1);
    EXPECT_EQ(h.ok(second.get_session("c2")), s2);
    EXPECT_EQ(h.ok(second.get_queued_messages("c1")), (std::vector<QueuedMessage>{q1, q2}));
    auto flights = h.ok(second.get_inflight("c1"));
    // The order of in-flight records is not part of the contract, so they are sorted by direction
    // before they are compared.
    std::sort(flights.begin(), flights.end(), [](auto& a, auto& b) { return a.direction < b.direction; });
    EXPECT_EQ(flights, (std::vector<InflightMessage>{in, out}));
    auto kept = h.ok(second.get_retained_messages("#"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].first, r.topic);
    EXPECT_EQ(kept[0].second, r);
    // Reading the queue above left both messages in place; taking them removes them, so the next
    // read finds none.
    EXPECT_EQ(h.ok(second.take_queued_messages("c1")).size(), 2u);
    EXPECT_TRUE(h.ok(second.get_queued_messages("c1")).empty());
}

// Follows one session from the cache to its file, then shows that a flush writes nothing when no
// session is dirty and that removal also cancels a pending write.
TEST(BrokerStorage, SessionsAreCachedAndWrittenBackByFlush) {
    Harness h;
    auto& storage = h.start();
    const Path file = h.dir / "sessions/c1.json";
    auto s = ClientSession::create("c1", true, 60, h.clock.now);
    h.ok(storage.store_session(s));
    // The second store comes before any flush, so the file is written once with the later value,
    // 10.
    s.receive_maximum = 10;
    h.ok(storage.store_session(s));
    EXPECT_EQ(h.ok(storage.get_session("c1")), s);  // served from the cache
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(h.run(storage.file()->is_dirty("c1")));

    h.ok(storage.flush());
    EXPECT_FALSE(h.run(storage.file()->is_dirty("c1")));
    auto text = read_text(file);
    EXPECT_NE(text.find("\"receive_maximum\": 10"), std::string::npos);
    // With the file deleted behind the backend's back, a second write would show as a new file.
    std::filesystem::remove(file);
    h.ok(storage.flush());  // nothing dirty: nothing written
    EXPECT_FALSE(std::filesystem::exists(file));

    // Removing a session that was never flushed touches no file and logs nothing.
    h.ok(storage.store_session(ClientSession::create("c2", true, 60, h.clock.now)));
    log::Capture cap;
    h.ok(storage.remove_session("c2"));
    EXPECT_TRUE(cap.events().empty());
    EXPECT_FALSE(h.ok(storage.get_session("c2")));
    // A dirty mark left behind by the removal would bring the file of c2 back here.
    h.ok(storage.flush());
    EXPECT_FALSE(std::filesystem::exists(h.dir / "sessions/c2.json"));
}

// One session that cannot be written must neither stop the others nor be forgotten: a and c reach
// the disk, b stays dirty, and the flush reports one failure.
TEST(BrokerStorage, FlushWritesWhatItCanAndRetriesTheRest) {
    Harness h;
    auto& storage = h.start();
    for (auto id : {"a", "b", "c"}) h.ok(storage.store_session(ClientSession::create(id, true, 60, h.clock.now)));
    // A directory where b's file belongs makes exactly that write fail.
    write_text(h.dir / "sessions/b.json/blocker", "x");
    log::Capture cap(log::Level::Warn);
    auto flushed = h.run(storage.flush());
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().to_string(), "IO error: failed to persist 1 sessions");
    ASSERT_EQ(cap.events().size(), 1u);
    // Just the start of the message is compared, since the text after it depends on the system.
    EXPECT_EQ(cap.events()[0].message.rfind("failed to persist session b: IO error: Failed to rename temp file: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(h.dir / "sessions/a.json"));
    EXPECT_TRUE(std::filesystem::exists(h.dir / "sessions/c.json"));
    EXPECT_TRUE(h.run(storage.file()->is_dirty("b")));

    // With the obstacle gone, the same flush succeeds without b being stored again, because its
    // dirty mark outlived the failure.
    std::filesystem::remove_all(h.dir / "sessions/b.json");
    h.ok(storage.flush());
    EXPECT_TRUE(std::filesystem::is_regular_file(h.dir / "sessions/b.json"));
}

// A session read from disk ages from its file's write time, which is real time and not the test
// clock's. An interval of 0 expires as soon as the clock is later than that, while no interval
// means no expiry.
TEST(BrokerStorage, ExpiredSessionsAreRemovedWhenRead) {
    Harness h;
    auto& first = h.start();
    h.ok(first.store_session(ClientSession::create("zero", true, 0, h.clock.now)));
    h.ok(first.store_session(ClientSession::create("forever", true, std::nullopt, h.clock.now)));
    h.ok(first.shutdown());
    h.clock.now = SystemTime::clock::now() + 1s;  // later than the files' write time

    auto& second = h.start();
    EXPECT_FALSE(h.ok(second.get_session("zero")));
    EXPECT_FALSE(std::filesystem::exists(h.dir / "sessions/zero.json"));
    EXPECT_TRUE(h.ok(second.get_session("forever")));

    write_text(h.dir / "sessions/bad.json", "{\"client_id\":");
    // The second read must fail like the first: a damaged file is neither remembered as an absent
    // session nor deleted.
    for (int i = 0; i < 2; ++i) {
        auto r = h.run(second.get_session("bad"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Configuration);
    }
    EXPECT_TRUE(std::filesystem::exists(h.dir / "sessions/bad.json"));
}

// The same record lies on disk twice, once for a client in the cache and once for a client that is
// not. The cleanup must remove just the second.
TEST(BrokerStorage, CleanupLeavesTheFilesOfCachedSessions) {
    Harness h;
    auto& storage = h.start();
    auto live = ClientSession::create("live", true, 0, h.clock.now);
    live.last_seen = kStillConnected;  // the cache, not the file, says it is live
    h.ok(storage.store_session(live));
    h.ok(storage.flush());
    // A copy of the file as a disconnected client's session leaves it.
    std::string gone = read_text(h.dir / "sessions/live.json");
    // The text replaced is 17 characters long. Nothing else changes, so with an interval of 0 the
    // copy has expired once the clock passes its write time.
    gone.replace(gone.find("\"connected\": true"), 17, "\"connected\": false");
    write_text(h.dir / "sessions/gone.json", gone);
    h.clock.now = SystemTime::clock::now() + 1s;
    EXPECT_EQ(h.ok(storage.cleanup_expired()), 1u);
    EXPECT_TRUE(std::filesystem::exists(h.dir / "sessions/live.json"));
    EXPECT_FALSE(std::filesystem::exists(h.dir / "sessions/gone.json"));
}

// A connected client's session never expires, neither when it is read nor in
// the clean-up; once disconnected, its interval counts from its last_seen and
// the clean-up removes it (with the file backend, its file too). Both backends.
TEST(BrokerStorage, ConnectedSessionsNeverExpire) {
    for (const auto backend : {config::StorageBackend::Memory, config::StorageBackend::File}) {
        SCOPED_TRACE(backend == config::StorageBackend::Memory ? "memory" : "file");
        Harness h(backend);
        auto& storage = h.start();
        auto s = ClientSession::create("c", true, 2, h.clock.now);
        s.last_seen = kStillConnected;
        // Stored as connected with an interval of 2 seconds; the 10 seconds that follow would have
        // expired it five times over if they counted.
        h.ok(store_session_durably(storage, std::make_shared<const ClientSession>(s)));
        h.clock.advance(10s);
        EXPECT_EQ(h.ok(storage.cleanup_expired()), 0u);
        ASSERT_TRUE(h.ok(storage.get_session("c")));

        // The interval starts to count here. With T as this time, the session is still returned at
        // T + 2 and is removed by the cleanup at T + 3, because expiry needs a time later than T +
        // 2.
        s.last_seen = h.clock.now;
        h.ok(storage.store_session(s));
        h.clock.advance(2s);
        EXPECT_TRUE(h.ok(storage.get_session("c")));  // not later than last_seen + 2 s
        h.clock.advance(1s);
        EXPECT_EQ(h.ok(storage.cleanup_expired()), 1u);
        EXPECT_FALSE(h.ok(storage.get_session("c")));
        // The memory backend passes this trivially, as it writes no session file.
        EXPECT_FALSE(std::filesystem::exists(h.dir / "sessions/c.json"));
    }
}

// A session stored durably is on disk at once. Written while its client was
// connected and never again, its file outlives a crash however old it is: the
// expiry counts from the restart, and the file is written again as disconnected.
TEST(BrokerStorage, SessionOfAClientConnectedAtACrashCountsFromTheRestart) {
    Harness h;
    auto& first = h.start();
    auto s = rich_session("held", h.clock.now);
    // The interval is 60 seconds and the file is set back by 600, so by its age alone the session
    // would have expired long before the restart.
    s.expiry_interval = 60;
    s.last_seen = kStillConnected;
    h.ok(store_session_durably(first, std::make_shared<const ClientSession>(s)));
    const Path file = h.dir / "sessions/held.json";
    EXPECT_FALSE(h.run(first.file()->is_dirty("held")));
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 600s);
    // Its neighbour was written at a disconnect as long ago: it has expired.
    auto away = ClientSession::create("away", true, 60, h.clock.now);
    h.ok(store_session_durably(first, std::make_shared<const ClientSession>(away)));
    std::filesystem::last_write_time(h.dir / "sessions/away.json",
                                     std::filesystem::file_time_type::clock::now() - 600s);
    // The clock moves to real time, because the write times set above are real ones.
    h.clock.now = SystemTime::clock::now();

    auto& second = h.start();  // no shutdown: the first one crashed
    // The one removed is away, whose file says disconnected; held must outlive the cleanup
    // although its file is as old.
    EXPECT_EQ(h.ok(second.cleanup_expired()), 1u);
    const auto loaded = h.ok(load_stored_sessions(second));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].subscriptions, s.subscriptions);
    EXPECT_EQ(loaded[0].last_seen, h.clock.now);
    // The session loaded as disconnected is marked dirty, so the next flush replaces the file that
    // still says connected. Otherwise another restart would start the interval anew.
    EXPECT_TRUE(h.run(second.file()->is_dirty("held")));
    h.ok(second.flush());
    EXPECT_NE(read_text(file).find("\"connected\": false"), std::string::npos);
}

// The version file is planted before the first opening, which must fail instead of reading records
// of another layout. The harness's open is used because start expects a success.
TEST(BrokerStorage, VersionMismatchStopsTheFileBackend) {
    Harness h;
    write_text(h.dir / ".storage_version", "2\n");
    auto r = h.open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Configuration);
    EXPECT_EQ(r.error().text().rfind("Storage version mismatch: found version 2, expected version 1.\n", 0), 0u);
}

TEST(BrokerStorage, MemoryBackendStartsEmptyAndKeepsNoFiles) {
    Harness h(config::StorageBackend::Memory);
    auto& first = h.start();
    h.ok(first.store_session(rich_session("c1", h.clock.now)));
    h.ok(first.store_retained("t", retained("t")));
    h.ok(first.shutdown());
    // Not even a folder may appear: without persist_retained_only there is no snapshot, and the
    // shutdown has nothing to write.
    EXPECT_TRUE(std::filesystem::is_empty(h.dir.path()));
    auto& second = h.start();
    EXPECT_TRUE(second.is_memory());
    EXPECT_FALSE(h.ok(second.get_session("c1")));
    EXPECT_TRUE(h.ok(second.get_retained_messages("#")).empty());
}

// A backlog taken window by window, with either backend: oldest first,
// expired messages skipped without using up a window, each message once, and
// one queued between two takes after those queued before it.
TEST(BrokerStorage, QueueIsTakenInWindowsInOrder) {
    for (const auto backend : {config::StorageBackend::Memory, config::StorageBackend::File}) {
        SCOPED_TRACE(backend == config::StorageBackend::Memory ? "memory" : "file");
        Harness h(backend);
        auto& storage = h.start();
        const std::uint64_t t0 = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(h.clock.now.time_since_epoch()).count());
        h.ok(storage.queue_message(queued("c1", "a", t0 - 5)));
        h.ok(storage.queue_message(queued("c1", "gone", t0 - 4, 1)));  // expired three seconds ago
        h.ok(storage.queue_message(queued("c1", "b", t0 - 3)));
        h.ok(storage.queue_message(queued("c1", "c", t0 - 2)));
        h.ok(storage.queue_message(queued("c1", "d", t0 - 1)));
        auto topics = [](const std::vector<QueuedMessage>& ms) {
            std::vector<std::string> out;
            for (const auto& m : ms) out.push_back(m.topic);
            return out;
        };
        // The window of 2 is filled by a and b, although the expired message stands between them
        // in the queue.
        EXPECT_EQ(topics(h.ok(storage.take_queued_messages("c1", 2))), (std::vector<std::string>{"a", "b"}));
        // Queued while c and d still wait, e must come after both and so falls into the third
        // window.
        h.ok(storage.queue_message(queued("c1", "e", t0)));
        EXPECT_EQ(topics(h.ok(storage.take_queued_messages("c1", 2))), (std::vector<std::string>{"c", "d"}));
        EXPECT_EQ(topics(h.ok(storage.take_queued_messages("c1", 2))), (std::vector<std::string>{"e"}));
        EXPECT_TRUE(h.ok(storage.take_queued_messages("c1", 2)).empty());
        EXPECT_TRUE(h.ok(storage.get_queued_messages("c1")).empty());
    }
}

// ---- retained snapshot of the memory backend

std::uint64_t generation_in(const Path& file) {
    auto text = read_text(file);
    // Reads the number between the first colon and the first comma: in
    // {"generation":3,"messages":... it starts at index 14 and ends before index 15, giving 3. The
    // array form has no such colon and does not fit.
    auto start = text.find(':') + 1;
    return std::stoull(text.substr(start, text.find(',') - start));
}

// The broker starts at generation 0 with snapshot-a as the active file, so the first write goes to
// snapshot-b. Later writes alternate, which leaves the previous snapshot in place while the new
// one is written.
TEST(BrokerStorage, SnapshotWritesAlternateAndOnlyAfterChanges) {
    Harness h(config::StorageBackend::Memory, true);
    auto& storage = h.start();
    const Path a = h.dir / "retained/snapshot-a.json";
    const Path b = h.dir / "retained/snapshot-b.json";
    EXPECT_TRUE(std::filesystem::is_directory(h.dir / "retained"));
    h.ok(storage.flush());
    EXPECT_FALSE(std::filesystem::exists(a) || std::filesystem::exists(b));  // nothing changed

    h.ok(storage.store_retained("a/b", retained("a/b")));
    h.ok(storage.flush());
    // The whole text is compared, so a changed member name, order or spacing fails here. Snapshots
    // already on disk must stay readable when the format is touched.
    EXPECT_EQ(read_text(b),
              R"({"generation":1,"messages":{"a/b":{"topic":"a/b","payload":[104,105],"qos":"AtLeastOnce","retain":true,)"
              R"("stored_at_secs":1700000000,"message_expiry_interval":null,"user_properties":[],"content_type":null,)"
              R"("response_topic":null,"correlation_data":null,"payload_format_indicator":null}}})");
    EXPECT_FALSE(std::filesystem::exists(a));
    // The owner alone may read or write the file and enter its folder.
    EXPECT_EQ(std::filesystem::status(b).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(std::filesystem::status(h.dir / "retained").permissions(), std::filesystem::perms(0700));

    h.ok(storage.store_retained("c", retained("c")));
    h.ok(storage.remove_retained("c"));
    h.ok(storage.flush());  // same content, but two changes: written all the same
    // The store and the removal of c each raise the generation, from 1 to 3, although the content
    // ends as it was. The write goes to a and leaves b at 1.
    EXPECT_EQ(generation_in(a), 3u);
    EXPECT_EQ(generation_in(b), 1u);
    // Removing a topic that is not there changes nothing, so the generation stays at 3 and the
    // flush leaves b alone.
    h.ok(storage.remove_retained("absent"));
    h.ok(storage.flush());
    EXPECT_EQ(generation_in(b), 1u);  // no change, no write

    // After a restart the newer file (a) is loaded and the next write goes to b.
    auto& again = h.start();
    // Generation 3 in memory, generation 3 on disk, file 0 (a) active: nothing waits to be
    // written, and the next change becomes 4 in b.
    EXPECT_EQ(again.memory()->snapshot()->state(), (SnapshotState{3, 3, 0}));
    EXPECT_EQ(h.ok(again.get_retained_messages("#")).size(), 1u);
    h.ok(again.store_retained("d", retained("d")));
    h.ok(again.flush());
    EXPECT_EQ(generation_in(b), 4u);
}

// A file that holds a newer generation than the broker read was written by
// another writer of the directory: it is never replaced, and the change stays
// to be written. Older, foreign or missing files are replaced as usual.
TEST(BrokerStorage, SnapshotNeverReplacesANewerGenerationThanItRead) {
    const std::string one_message =
        R"({"generation":3,"messages":{"a/b":{"topic":"a/b","payload":[104,105],"qos":"AtLeastOnce","retain":true,)"
        R"("stored_at_secs":1700000000,"message_expiry_interval":null,"user_properties":[],"content_type":null,)"
        R"("response_topic":null,"correlation_data":null,"payload_format_indicator":null}}})";
    struct Case {
        const char* name;
        std::optional<std::string> b;  // what the other file holds when the broker writes
        bool replaced;
    };
    const Case cases[] = {
        {"newer", R"({"generation":9,"messages":{}})", false},
        {"older", R"({"generation":2,"messages":{}})", true},
        {"the same", R"({"generation":3,"messages":{}})", true},
        {"not a snapshot of ours", "[9,{}]", true},
        {"none", std::nullopt, true},
    };
    // In all the cases the broker reads generation 3 from a, and one store raises it to 4, which
    // is due in b. Generation 9 there is newer than 3 and blocks the write; generations 2 and 3
    // are not newer and are replaced.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(config::StorageBackend::Memory, true);
        const Path b = h.dir / "retained/snapshot-b.json";
        write_text(h.dir / "retained/snapshot-a.json", one_message);
        auto& storage = h.start();
        EXPECT_EQ(storage.memory()->snapshot()->messages_on_disk(), 1u);
        // Written after the start, so the broker did not see this file when it loaded and can meet
        // it just at the flush.
        if (c.b) write_text(b, *c.b);

        h.ok(storage.store_retained("c", retained("c")));
        log::Capture cap(log::Level::Error);
        const auto flushed = h.run(storage.flush());
        EXPECT_EQ(flushed.has_value(), c.replaced);
        if (c.replaced) {
            EXPECT_EQ(generation_in(b), 4u);
            EXPECT_EQ(storage.memory()->snapshot()->messages_on_disk(), 2u);
            continue;
        }
        EXPECT_EQ(read_text(b), *c.b);
        // The change is still counted (4) but not saved (3), and a stays active, so a later flush
        // tries b again.
        EXPECT_EQ(storage.memory()->snapshot()->state(), (SnapshotState{4, 3, 0}));
        EXPECT_EQ(storage.memory()->snapshot()->messages_on_disk(), 1u);
        EXPECT_EQ(flushed.error().text(),
                  "Failed to replace retained snapshot: it holds generation 9, newer than the generation 3 this "
                  "broker read or wrote; another broker writes this directory, and its snapshot is kept");
        EXPECT_TRUE(cap.contains(log::Level::Error, kSnapshotTarget,
                                 "Retained snapshot " + b.string() + " not written: " + flushed.error().text()));
    }
}

TEST(BrokerStorage, SnapshotLoadPicksTheNewestValidFile) {
    struct Case {
        const char* name;
        std::optional<std::string> a;
        std::optional<std::string> b;
        std::size_t active;
        std::uint64_t generation;
        int warnings;
    };
    // Both spellings of a snapshot are valid: an object with named members, and an array of the
    // generation followed by the messages.
    const std::string gen4 = R"({"generation":4,"messages":{}})";
    const std::string gen5 = R"({"generation":5,"messages":{}})";
    const std::string gen5_array = R"([5,{}])";
    // The active index is 0 for a and 1 for b, and a wins a tie. The truncated text ends after 20
    // characters, inside the name of the messages member, so its generation 5 loses to the valid
    // 4. With no file at all the broker starts at 0 without a warning.
    const Case cases[] = {
        {"b newer", gen4, gen5, 1, 5, 0},
        {"equal generations: a", gen5, gen5_array, 0, 5, 0},
        {"a truncated", gen5.substr(0, 20), gen4, 1, 4, 1},
        {"b garbage", gen4, "garbage", 0, 4, 1},
        {"neither", std::nullopt, std::nullopt, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Harness h(config::StorageBackend::Memory, true);
        if (c.a) write_text(h.dir / "retained/snapshot-a.json", *c.a);
        if (c.b) write_text(h.dir / "retained/snapshot-b.json", *c.b);
        log::Capture cap(log::Level::Warn);
        auto storage = h.open();
        ASSERT_TRUE(storage) << c.name << ": " << storage.error().to_string();
        auto state = (*storage)->memory()->snapshot()->state();
        EXPECT_EQ(state.active, c.active) << c.name;
        EXPECT_EQ(state.generation, c.generation) << c.name;
        // The saved generation equals the loaded one, so a flush straight after the start has
        // nothing to write.
        EXPECT_EQ(state.persisted_generation, c.generation) << c.name;
        EXPECT_EQ(static_cast<int>(cap.events().size()), c.warnings) << c.name;
        for (const auto& e : cap.events()) EXPECT_EQ(e.target, kSnapshotTarget);
    }
}

// The damaged files left in the retained folder, by name.
std::vector<std::string> set_aside_in(const Path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted to be comparable with
    // a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// The text of a snapshot of three messages (t/1, t/2, t/3), as a flush writes it.
std::string snapshot_of_three() {
    Harness h(config::StorageBackend::Memory, true);
    auto& storage = h.start();
    // Three stores raise the generation to 3, and the first write of a new directory goes to b.
    // The damage tests rely on both.
    for (const char* topic : {"t/1", "t/2", "t/3"}) h.ok(storage.store_retained(topic, retained(topic)));
    h.ok(storage.flush());
    return read_text(h.dir / "retained/snapshot-b.json");
}

// The retained record of `topic` as the snapshot holds it.
std::string record_text(const std::string& topic) { return encode_record(retained(topic)).value(); }

// A damaged file with no valid one beside it must not stop the broker. The cases cut the text
// short, replace the generation or change the shape of the messages, and state how many of the
// three messages must still be found.
TEST(BrokerStorage, DamagedSnapshotStartsWithWhatCanBeRead) {
    const std::string whole = snapshot_of_three();
    // {"generation":3,"messages":{...}}: the members' texts, for files of another shape.
    const std::string header = R"({"generation":3,)";
    ASSERT_EQ(whole.rfind(header, 0), 0u);
    // Drops the header and the last brace, which leaves the messages member with its name; the
    // next line drops the name too and keeps the bare object.
    const std::string messages = whole.substr(header.size(), whole.size() - header.size() - 1);
    const std::string messages_object = messages.substr(std::string(R"("messages":)").size());
    const std::string list = "[" + record_text("t/1") + "," + record_text("t/2") + "," + record_text("t/3") + "]";
    struct Case {
        const char* name;
        std::string text;
        std::size_t loaded;
        std::size_t skipped = 0;  // messages named in a warning of their own
    };
    // Cutting at the last payload leaves the record of t/3 unfinished, so two messages load.
    // Dropping just the final two braces leaves all three records whole, so three load. An
    // unusable generation costs no message.
    const Case cases[] = {
        {"cut inside the last message", whole.substr(0, whole.rfind("\"payload\"")), 2},
        {"cut after the last message", whole.substr(0, whole.size() - 2), 3},
        {"no messages member", R"({"generation":3})", 0},
        {"garbage", "\x7f\x01garbage", 0},
        {"generation a text", R"({"generation":"x",)" + messages + "}", 3},
        {"generation below zero", R"({"generation":-1,)" + messages + "}", 3},
        {"generation an object", R"({"generation":{"n":3},)" + messages + "}", 3},
        {"no generation member", "{" + messages + "}", 3},
        {"messages a list of records", header + R"("messages":)" + list + "}", 3},
        {"generation a text, messages a list", R"({"generation":"x","messages":)" + list + "}", 3},
        {"messages a list with one element no record",
         header + R"("messages":[)" + record_text("t/1") + ",7," + record_text("t/3") + "]}", 2, 1},
        {"array form, generation a text", R"(["x",)" + messages_object + "]", 3},
        {"array form, messages a list", "[3," + list + "]", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(config::StorageBackend::Memory, true);
        const Path b = h.dir / "retained/snapshot-b.json";
        write_text(b, c.text);
        log::Capture cap(log::Level::Warn);
        auto storage = h.open();
        ASSERT_TRUE(storage) << storage.error().to_string();
        EXPECT_EQ((*storage)->memory()->retained()->map.size(), c.loaded);
        for (const auto& [topic, message] : (*storage)->memory()->retained()->map) EXPECT_EQ(message->topic, topic);
        // No whole snapshot is left on disk until the next write.
        EXPECT_EQ((*storage)->memory()->snapshot()->messages_on_disk(), std::nullopt);
        // Moved aside under the time of the start (the test clock's 1700000000).
        EXPECT_FALSE(std::filesystem::exists(b));
        EXPECT_EQ(set_aside_in(h.dir / "retained"),
                  (std::vector<std::string>{"snapshot-b.json.corrupt-20231114T221320Z"}));
        EXPECT_EQ(read_text(h.dir / "retained/snapshot-b.json.corrupt-20231114T221320Z"), c.text);
        const auto events = cap.events();
        ASSERT_GE(events.size(), 2u);
        // One warning says that the file is invalid and a last one says what was kept; between
        // them comes one for each skipped message. The list with a 7 in it therefore gives three.
        EXPECT_EQ(events.size(), 2u + c.skipped);
        EXPECT_EQ(events.front().message.rfind("Invalid retained snapshot " + b.string() + ": ", 0), 0u);
        // Runs over the warnings between the first and the last. The number in the text counts
        // from one, so the 7, second in its list, is number 2.
        for (std::size_t i = 1; i + 1 < events.size(); ++i)
            EXPECT_EQ(events[i].message.rfind("Skipped the retained message number 2 in " + b.string(), 0), 0u)
                << events[i].message;
        EXPECT_EQ(events.back().message,
                  "Started with the " + std::to_string(c.loaded) + " retained messages that could be read from " +
                      b.string() + "; the rest of the file was skipped (kept as " + b.string() +
                      ".corrupt-20231114T221320Z)");

        // The next flush writes a whole snapshot of what was kept, and a
        // restart reads it without a word.
        h.storage = std::move(*storage);
        h.ok(h.storage->flush());
        // Forgets the warnings of the damaged start, so that the check below sees just those of
        // the flush and the restart.
        cap.clear();
        auto& again = h.start();
        EXPECT_EQ(again.memory()->retained()->map.size(), c.loaded);
        EXPECT_TRUE(cap.events().empty());
    }
}

// One message of a snapshot that is whole JSON but no retained record: it is
// skipped with a warning naming its topic, and the messages around it are kept.
TEST(BrokerStorage, SnapshotMessageOfAWrongTypeIsSkippedAlone) {
    const std::string whole = snapshot_of_three();
    // Each message in turn, first, middle or last in the file, replaced.
    for (const std::string topic : {"t/1", "t/2", "t/3"}) {
        const std::size_t key = whole.find("\"" + topic + "\":");
        ASSERT_NE(key, std::string::npos);
        // Skips the topic, its two quotes and the colon: for t/1 the value starts 6 characters
        // after the opening quote.
        const std::size_t start = key + topic.size() + 3;
        // The next member starts with a comma and a quoted topic. The topic inside a record
        // follows a colon, so it does not match. After the last message there is no next member,
        // and the value ends before the two braces that close the messages and the file.
        std::size_t end = whole.find(",\"t/", start);
        if (end == std::string::npos) end = whole.rfind("}}");
        // Each of these is valid JSON, so the file parses as a whole and the fault lies in one
        // record. The object with a number as its topic tests a wrong member type, the others a
        // wrong type of the value itself.
        for (const std::string bad : {"7", "\"text\"", "[1,2]", "{\"topic\":5}", "null"}) {
            SCOPED_TRACE(topic + " as " + bad);
            Harness h(config::StorageBackend::Memory, true);
            write_text(h.dir / "retained/snapshot-b.json", whole.substr(0, start) + bad + whole.substr(end));
            log::Capture cap(log::Level::Warn);
            auto storage = h.open();
            ASSERT_TRUE(storage) << storage.error().to_string();
            const auto& map = (*storage)->memory()->retained()->map;
            EXPECT_EQ(map.size(), 2u);
            EXPECT_FALSE(map.contains(topic));
            const auto events = cap.events();
            // Searches all the warnings, since the one that names the topic is not the only one
            // such a start may log.
            const bool named = std::any_of(events.begin(), events.end(), [&](const auto& e) {
                return e.message.starts_with("Skipped the retained message of " + topic + " in ");
            });
            EXPECT_TRUE(named);
        }
    }
}

TEST(BrokerStorage, DamagedSnapshotBesideAValidOneIsMovedAside) {
    Harness h(config::StorageBackend::Memory, true);
    // The damaged file claims generation 9 and must not win over the valid 4, nor raise the
    // generation the broker goes on from.
    write_text(h.dir / "retained/snapshot-a.json", "{\"generation\":9,");
    // Takes the very name that the damaged file would get at the test clock's time, so the move
    // has to choose another. The result is the suffix -2, and the earlier file keeps its text.
    write_text(h.dir / "retained/snapshot-a.json.corrupt-20231114T221320Z", "older");
    write_text(h.dir / "retained/snapshot-b.json", R"({"generation":4,"messages":{}})");
    auto& storage = h.start();
    // Loaded from b, so the next changed snapshot goes to a, the place the damaged file was moved
    // from.
    EXPECT_EQ(storage.memory()->snapshot()->state(), (SnapshotState{4, 4, 1}));
    EXPECT_EQ(set_aside_in(h.dir / "retained"), (std::vector<std::string>{"snapshot-a.json.corrupt-20231114T221320Z",
                                                                         "snapshot-a.json.corrupt-20231114T221320Z-2"}));
    EXPECT_EQ(read_text(h.dir / "retained/snapshot-a.json.corrupt-20231114T221320Z"), "older");
}

TEST(BrokerStorage, ExpiredSnapshotMessagesAreDroppedAndTheSnapshotRewritten) {
    Harness h(config::StorageBackend::Memory, true);
    {
        auto& storage = h.start();
        // Stored at 1699999000 for 60 seconds, the message expired at 1699999060, which is 940
        // seconds before the test clock's time. The store accepts it all the same, and the load
        // must leave it out.
        h.ok(storage.store_retained("old", retained("old", 1'699'999'000, 60)));
        h.ok(storage.store_retained("new", retained("new")));
        h.ok(storage.flush());
    }
    auto& storage = h.start();
    EXPECT_EQ(storage.memory()->retained()->map.size(), 1u);
    // The two stores were saved as generation 2 in b. Dropping the expired message counts as a
    // change and makes it 3, so the flush below writes to a without any further store.
    EXPECT_EQ(storage.memory()->snapshot()->state(), (SnapshotState{3, 2, 1}));
    h.ok(storage.flush());
    auto text = read_text(h.dir / "retained/snapshot-a.json");
    EXPECT_EQ(text.find("\"old\""), std::string::npos);
    EXPECT_NE(text.find("\"new\""), std::string::npos);
}

TEST(BrokerStorage, FailedSnapshotWriteKeepsTheStateForTheNextFlush) {
    Harness h(config::StorageBackend::Memory, true);
    auto& storage = h.start();
    h.ok(storage.store_retained("t", retained("t")));
    // A directory under the name of the temporary file makes its creation fail, before the
    // snapshot itself is touched.
    std::filesystem::create_directories(h.dir / "retained/snapshot-b.tmp");
    // The second attempt must fail in the same way: a failed write neither counts as saved nor
    // moves on to the other file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        log::Capture cap(log::Level::Warn);
        auto r = h.run(storage.flush());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text().rfind("Failed to create retained snapshot: ", 0), 0u);
        // Generation 1 in memory, 0 on disk and a still active, so b remains the next file to
        // write.
        EXPECT_EQ(storage.memory()->snapshot()->state(), (SnapshotState{1, 0, 0}));
        // Each failure says so at ERROR, with the file and the system's cause:
        // at the broker's stop no one else reports it.
        ASSERT_EQ(cap.events().size(), 1u) << "attempt " << attempt;
        EXPECT_EQ(cap.events()[0].level, log::Level::Error);
        EXPECT_EQ(cap.events()[0].target, kSnapshotTarget);
        EXPECT_EQ(cap.events()[0].message, "Retained snapshot " + (h.dir / "retained/snapshot-b.json").string() +
                                               " not written: Failed to create retained snapshot: " +
                                               std::strerror(EISDIR));
    }
    std::filesystem::remove_all(h.dir / "retained/snapshot-b.tmp");
    // No new store is needed: the generation is still ahead of the saved one, so the flush writes
    // generation 1 to b.
    h.ok(storage.flush());
    EXPECT_EQ(generation_in(h.dir / "retained/snapshot-b.json"), 1u);
}

// Both backends use the retained folder, and a snapshot has the same extension as a retained
// record. After a change of backend the file backend must pass it over without a warning and leave
// it there.
TEST(BrokerStorage, FileBackendNeverReadsSnapshotFilesAsRetainedMessages) {
    Harness h;
    write_text(h.dir / "retained/snapshot-a.json", R"({"generation":1,"messages":{}})");
    auto& storage = h.start();
    h.ok(storage.store_retained("x", retained("x")));
    log::Capture cap(log::Level::Warn);
    auto all = h.ok(storage.get_retained_messages("#"));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, "x");
    // The snapshot is neither counted nor removed as an expired record, and x has not expired.
    EXPECT_EQ(h.ok(storage.cleanup_expired()), 0u);
    EXPECT_TRUE(cap.events().empty());
    EXPECT_TRUE(std::filesystem::exists(h.dir / "retained/snapshot-a.json"));
}

}  // namespace
}  // namespace quenlo::broker::storage

namespace quenlo::broker::storage {
namespace {

// Stale means that no usable session is left, whether it expired or never existed. A file that
// cannot be read proves neither, so the answer is Unknown and the file stays.
TEST(BrokerStorage, StaleCheckKeepsClientsWhoseSessionCannotBeRead) {
    Harness h;
    auto& storage = h.start();
    h.ok(storage.store_session(ClientSession::create("live", true, 3600, h.clock.now)));
    h.ok(storage.store_session(ClientSession::create("expired", true, 0, h.clock.now)));
    // Planted after the start, so the session is not in the cache and has to be read from this
    // file.
    write_text(h.dir / "sessions/damaged.json", "{");
    // One second is enough for the interval of 0, since expiry needs a time later than last_seen;
    // the interval of 3600 is far from over.
    h.clock.advance(1s);
    log::Capture cap(log::Level::Warn);
    EXPECT_EQ(h.run(stored_session_liveness(storage, "live")), SessionLiveness::Live);
    EXPECT_EQ(h.run(stored_session_liveness(storage, "expired")), SessionLiveness::Stale);
    EXPECT_EQ(h.run(stored_session_liveness(storage, "never")), SessionLiveness::Stale);
    EXPECT_EQ(h.run(stored_session_liveness(storage, "damaged")), SessionLiveness::Unknown);
    // The one warning belongs to the damaged file; an expired or absent session is an ordinary
    // answer and logs nothing.
    EXPECT_EQ(cap.events().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(h.dir / "sessions/damaged.json"));
    EXPECT_FALSE(h.ok(storage.get_session("expired")));
}

// Uses the file backend directly, listing the retained files and then reading them by path, so
// that a caller need not load all the messages at once.
TEST(BrokerStorage, RetainedFilesCanBeWalkedOneByOne) {
    Harness h;
    auto& storage = h.start();
    h.ok(storage.store_retained("a/b", retained("a/b", 1'700'000'000, 30)));
    auto* file = storage.file();
    auto paths = h.ok(file->list_files(file->layout().retained_dir, "json"));
    ASSERT_EQ(paths.size(), 1u);
    auto record = h.ok(file->read_retained(paths[0]));
    ASSERT_TRUE(record);
    // Stored at 1700000000 with an interval of 30 seconds, so the record carries the moment
    // 1700000030 and not the interval alone.
    EXPECT_EQ(record->expires_at, SystemTime(std::chrono::seconds(1'700'000'030)));
    // A file gone between listing and reading is a success without a record, not an error, so a
    // walk can go on past it.
    EXPECT_FALSE(h.ok(file->read_retained(file->layout().retained_dir / "none.json")));
}

}  // namespace
}  // namespace quenlo::broker::storage
