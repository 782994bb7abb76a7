/*
 * Runs the file-backed broker store against a real temporary directory and checks both what its
 * calls return and which files and folders they leave behind. Fixture ties a directory, a
 * hand-moved clock and a store together; its reopen() puts a new store over the same files, so
 * what is still known afterwards must have come from disk. The tests go through sessions, queues,
 * in-flight and retained messages, then permissions and the clean-up. Many of them write, rename
 * or delete files behind the store's back to stand for damage or a crash, so they depend on the
 * exact file names. Results come in two layers: the call may fail, and a successful read may still
 * hold nothing.
 */
#include "broker/storage/file_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <atomic>
#include <set>
#include <thread>

#include "broker/storage/log_target.hpp"
#include "broker/storage/record_files.hpp"
#include "broker/storage/test_dir.hpp"
#include "broker/storage/test_records.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {
namespace {

using namespace std::chrono_literals;
using testing::inflight;
using testing::queued;
using testing::read_text;
using testing::retained;
using testing::topics;
using testing::TestClock;
using testing::TestDir;
using testing::topics;
using testing::write_text;

// A missing folder gives the same empty set as an empty one, so a test that must tell them apart
// has to ask exists() as well. Directory order is unspecified; the set sorts the names so that
// they can be compared.
std::set<std::string> names_in(const Path& dir) {
    std::set<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A store over a fresh storage directory, with a clock the test moves.
struct Fixture {
    // Members are destroyed in reverse order: the store goes first, then the clock it reads, then
    // the directory its files are in. Keep the store last.
    TestDir dir;
    TestClock clock;
    std::unique_ptr<FileStore> store;

    explicit Fixture(std::size_t max_queued = kMaxQueuedPerClient) { reopen(max_queued); }
    // A new store over the same directory, as after a broker restart.
    void reopen(std::size_t max_queued = kMaxQueuedPerClient, QueueBytes bytes = {}) {
        // The new store is built before the assignment destroys the old one, so for a moment both
        // exist over the same directory. The clock is carried over with its current time, while
        // the limits come from this call's arguments and not from the previous store.
        store = std::make_unique<FileStore>(open_storage_dir(dir.path()).value(), clock.fn(), max_queued, bytes);
    }
    const StorageLayout& layout() const { return store->layout(); }
};

// The file of `client`'s queue that holds `topic`, or an empty path.
Path queue_file_of(const Fixture& f, const std::string& client, const std::string& topic) {
    // The iterator throws if the client has no queue folder, so something must have been queued
    // for the client before this is called.
    for (const auto& e : std::filesystem::directory_iterator(f.layout().queues_dir / client)) {
        // The read has two layers, a failure and an empty optional, and both are passed over,
        // which lets a test search a queue that also holds a damaged file. The first match in
        // directory order wins, so the topic must be unique within the queue.
        auto record = read_json_file<QueuedMessage>(e.path());
        if (record && *record && (*record)->topic == topic) return e.path();
    }
    return {};
}

TEST(FileStore, ClientIdentifiersThatNameNoPlainEntryAreRefused) {
    Fixture f;
    // The explicit length 3 keeps the NUL inside the last identifier; built from the literal alone
    // the string would end at the NUL and be the valid name "a".
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)}) {
        auto r = f.store->queue_message(queued(id, "t"));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_FALSE(f.store->read_session(id));
        EXPECT_FALSE(f.store->get_inflight(id));
        EXPECT_FALSE(f.store->remove_queued_messages(id));
    }
    // A refusal must come before any folder is made: after six refused identifiers the queues
    // folder is still empty.
    EXPECT_EQ(names_in(f.layout().queues_dir), std::set<std::string>{});
    EXPECT_TRUE(f.store->queue_message(queued("...", "t")));  // an odd but plain name
    EXPECT_TRUE(f.store->queue_message(queued("a b\\c:", "t")));
}

TEST(FileStore, SessionFileKeepsItsExpiryAcrossARestart) {
    Fixture f;
    // The session may stay away for 60 s. The file's modification time is what tells the store,
    // after a restart, when the session was last seen.
    auto s = ClientSession::create("c1", true, 60, f.clock.now);
    ASSERT_TRUE(f.store->write_session(s));
    EXPECT_TRUE(std::filesystem::exists(f.layout().sessions_dir / "c1.json"));
    // The file was written "now" in real time; the test clock runs two
    // minutes later: the session's 60 s have passed since the write.
    std::filesystem::last_write_time(f.layout().sessions_dir / "c1.json",
                                     std::filesystem::file_time_type::clock::now() - 120s);
    // File times are real time, so the fixture's clock has to move to real time before the two can
    // be compared. With the file dated 120 s back and 60 s allowed, the session is 60 s past its
    // end.
    f.clock.now = SystemTime::clock::now();
    f.reopen();
    auto back = f.store->read_session("c1");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, s);
    EXPECT_TRUE((*back)->is_expired(f.clock.now));
    // One second of slack against the 120 s set above, so that rounding of the file time cannot
    // fail the test.
    EXPECT_LE((*back)->last_seen, f.clock.now - 119s);

    ASSERT_TRUE(f.store->delete_session_file("c1"));
    // An absent session is a successful read that holds an empty optional, hence the single
    // dereference: it reaches the optional and tests that.
    EXPECT_FALSE(*f.store->read_session("c1"));
    EXPECT_TRUE(f.store->delete_session_file("c1"));  // a missing file is no failure
}

TEST(FileStore, DamagedSessionFileIsReportedAndLeftInPlace) {
    Fixture f;
    write_text(f.layout().sessions_dir / "c1.json", "{not json");
    auto r = f.store->read_session("c1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Configuration);
    // rfind with position 0 can match at the very start only, so this is a prefix test. The
    // parser's own words after the colon are left open.
    EXPECT_EQ(r.error().text().rfind("Failed to deserialize " + (f.layout().sessions_dir / "c1.json").string() + ": ", 0),
              0u);
    // Reading must not alter or rename a damaged session file; setting it aside is left to the
    // clean-up.
    EXPECT_EQ(read_text(f.layout().sessions_dir / "c1.json"), "{not json");
}

// A session's subscription changes go to its log until it is written whole:
// read back (after a restart) it has them all, in order; a line that a crash
// cut short is passed over; a whole write and the session's removal take the
// log away.
TEST(FileStore, SubscriptionChangesLoggedSinceTheLastWholeWriteComeBackWithTheSession) {
    Fixture f;
    auto sub = [](std::uint8_t qos) {
        StoredSubscription s;
        s.qos = static_cast<QoS>(qos);
        return s;
    };
    auto session = ClientSession::create("c1", true, 3600, f.clock.now);
    // "kept" is in the whole file and not in the log, so its removal below shows that logged
    // changes are applied on top of what the file holds.
    session.subscriptions.set("kept", sub(0));
    ASSERT_TRUE(f.store->write_session(session));
    ASSERT_TRUE(f.store->append_session_changes("c1", {{{"a/+", sub(1)}, {"b", sub(2)}}, {}}));
    // Traced through: the file gives kept=0; the first append adds a/+=1 and b=2; this one raises
    // a/+ to 2 and removes b and kept. Replayed in another order, a/+ would end at 1 or the
    // removed filters would come back.
    ASSERT_TRUE(f.store->append_session_changes("c1", {{{"a/+", sub(2)}}, {"b", "kept"}}));
    // A crash in the middle of a third append, and then one more.
    const Path log = f.store->session_log_path("c1");
    {
        std::ofstream out(log, std::ios::app);
        // The fragment has no line end. The append that follows must not be joined to it, or
        // "after" would be lost together with the torn line.
        out << R"({"set":{"torn":{"qos":"AtMos)";
    }
    ASSERT_TRUE(f.store->append_session_changes("c1", {{{"after", sub(1)}}, {}}));

    f.reopen();
    auto read = f.store->read_session("c1");
    ASSERT_TRUE(read && *read);
    std::map<std::string, QoS> got;
    for (const auto& [filter, s] : (*read)->subscriptions) got[filter] = s.qos;
    EXPECT_EQ(got, (std::map<std::string, QoS>{{"a/+", QoS::ExactlyOnce}, {"after", QoS::AtLeastOnce}}));

    ASSERT_TRUE(f.store->write_session(**read));
    EXPECT_FALSE(std::filesystem::exists(log)) << "the file holds the changes now";
    // Starts a new log after the whole write removed the first, so that the deletion below has
    // both a file and a log to take away.
    ASSERT_TRUE(f.store->append_session_changes("c1", {{}, {"after"}}));
    ASSERT_TRUE(f.store->delete_session_file("c1"));
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(names_in(f.layout().sessions_dir), std::set<std::string>{});
}

TEST(FileStore, QueueFilesAreNamedByMillisecondsAndSequence) {
    Fixture f;
    ASSERT_TRUE(f.store->queue_message(queued("c1", "a", 12)));
    // The sequence number is shared by all clients: this message takes number 1, which is why c1's
    // two files carry 0 and 2. The time 12 s becomes 12000 ms in the name.
    ASSERT_TRUE(f.store->queue_message(queued("c2", "b", 12)));
    ASSERT_TRUE(f.store->queue_message(queued("c1", "c", 12)));
    EXPECT_EQ(names_in(f.layout().queues_dir / "c1"), (std::set<std::string>{"12000_0.json", "12000_2.json"}));

    // After a restart new names sort after those already there, in the same second too.
    f.reopen();
    // The new store has to go on from the highest number found on disk. Starting again at 0 would
    // give the name 12000_0.json, which already holds message "a".
    ASSERT_TRUE(f.store->queue_message(queued("c1", "d", 12)));
    EXPECT_EQ(names_in(f.layout().queues_dir / "c1"),
              (std::set<std::string>{"12000_0.json", "12000_2.json", "12000_3.json"}));
    ASSERT_TRUE(f.store->queue_message(queued("c1", "e", 12)));
    EXPECT_TRUE(names_in(f.layout().queues_dir / "c1").contains("12000_4.json"));
    EXPECT_EQ(topics(f.store->get_queued_messages("c1").value()), (std::vector<std::string>{"a", "c", "d", "e"}));
}

// All 60 files share the prefix 12000_, so the order rests on the sequence number alone. It has to
// be compared as a number: as text, 12000_10 would come before 12000_2.
TEST(FileStore, QueueOfOneSecondComesBackInTheOrderItWasWritten) {
    Fixture f;
    std::vector<std::string> want;
    for (int i = 0; i < 60; ++i) {
        want.push_back("m" + std::to_string(i));
        ASSERT_TRUE(f.store->queue_message(queued("c1", want.back(), 12)));
    }
    f.reopen();
    EXPECT_EQ(topics(f.store->get_queued_messages("c1").value()), want);
}

TEST(FileStore, QueueComesBackOldestFirstAndExpiredFilesGo) {
    Fixture f;
    f.clock.now = SystemTime(100s);
    ASSERT_TRUE(f.store->queue_message(queued("c1", "late", 90)));
    ASSERT_TRUE(f.store->queue_message(queued("c1", "early", 50)));
    // Stored at 60 s with 40 s to live, so its deadline is exactly the clock's 100 s. A message is
    // still delivered at its deadline and is expired one nanosecond later.
    ASSERT_TRUE(f.store->queue_message(queued("c1", "expires", 60, 40)));  // deadline 100 s
    auto first = f.store->get_queued_messages("c1");
    ASSERT_TRUE(first);
    // Order follows the time the message carries, 50, 60, 90, and not the order of the calls,
    // which was 90, 50, 60.
    EXPECT_EQ(topics(*first), (std::vector<std::string>{"early", "expires", "late"}));
    EXPECT_EQ((*first)[1].expires_at, SystemTime(100s));

    f.clock.advance(1ns);
    log::Capture cap;
    EXPECT_EQ(topics(f.store->get_queued_messages("c1").value()), (std::vector<std::string>{"early", "late"}));
    // get_queued_messages leaves live files where they are but deletes the expired ones it meets,
    // so two of the three files remain.
    EXPECT_EQ(names_in(f.layout().queues_dir / "c1").size(), 2u);
    EXPECT_TRUE(f.store->get_queued_messages("nobody").value().empty());
}

TEST(FileStore, TakeDeletesExactlyWhatItRead) {
    Fixture f;
    ASSERT_TRUE(f.store->queue_message(queued("c1", "a", 1)));
    ASSERT_TRUE(f.store->queue_message(queued("c1", "b", 2)));
    EXPECT_EQ(topics(f.store->take_queued_messages("c1").value()), (std::vector<std::string>{"a", "b"}));
    // The second take finds nothing because the first one deleted the files it returned;
    // get_queued_messages would have returned them again.
    EXPECT_TRUE(f.store->take_queued_messages("c1").value().empty());

    // Concurrent producer: every message comes out exactly once.
    constexpr int kMessages = 300;
    std::thread producer([&] {
        for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(f.store->queue_message(queued("c2", std::to_string(i), i)));
    });
    std::vector<std::string> seen;
    // The bound on the rounds keeps a lost message from hanging the test: the loop ends and the
    // count below fails instead. A take may well come back empty here while the producer is still
    // behind.
    for (int rounds = 0; seen.size() < kMessages && rounds < 100'000; ++rounds) {
        auto taken = f.store->take_queued_messages("c2");
        EXPECT_TRUE(taken) << taken.error().to_string();
        if (taken)
            for (auto& m : *taken) seen.push_back(m.topic);
    }
    producer.join();
    // After the join nothing more can arrive, so this last take collects whatever the loop left
    // behind.
    auto rest = f.store->take_queued_messages("c2").value();
    for (auto& m : rest) seen.push_back(m.topic);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
    std::sort(seen.begin(), seen.end());
    // The right count together with no two equal neighbours after sorting means that each of the
    // 300 messages came out once; either check alone would let a loss be hidden by a duplicate.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// A long backlog taken window by window, as a reconnecting client takes it:
// oldest first across a restart and within a second, expired messages skipped
// without using up a window, a file set aside meanwhile skipped, messages
// queued between two windows after the older ones, each message once.
TEST(FileStore, LongBacklogIsTakenWindowByWindowInOrder) {
    // Seven does not divide the 50 messages that share a second, so windows end in the middle of a
    // second and the next one must resume there.
    constexpr std::size_t kWindow = 7;
    Fixture f;
    std::vector<std::string> want;
    auto queue = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            std::string topic = "m";
            topic += std::to_string(i);
            // One message in seven (m3, m10, m17 and so on) is expired from the start. These are
            // not added to want, yet their files lie between the live ones.
            const bool expired = i % 7 == 3;  // one second to live, long past
            ASSERT_TRUE(f.store->queue_message(
                queued("c1", topic, 1000 + i / 50, expired ? std::optional<std::uint32_t>(1) : std::nullopt)));
            if (!expired) want.push_back(topic);
        }
    };
    queue(0, 300);
    f.reopen();
    queue(300, 600);

    std::vector<std::string> got;
    std::string set_aside;
    for (int window = 0;; ++window) {
        // By now 35 messages are out and hundreds are waiting; the new ones carry later times and
        // must come after all of those.
        if (window == 5) queue(600, 650);
        if (window == 10) {
            // The clean-up sets a damaged file aside while it is still queued.
            const Path file = queue_file_of(f, "c1", "m501");
            ASSERT_FALSE(file.empty());
            set_aside = file.filename().string() + ".corrupt";
            std::filesystem::rename(file, file.parent_path() / set_aside);
            want.erase(std::find(want.begin(), want.end(), "m501"));
        }
        auto taken = f.store->take_queued_messages("c1", kWindow);
        ASSERT_TRUE(taken) << taken.error().to_string();
        for (const auto& m : *taken) got.push_back(m.topic);
        // A short window means the end of the queue, which holds only because expired and vanished
        // files do not use up places. Here 556 live messages make 79 full windows and a last one
        // of three.
        if (taken->size() < kWindow) break;
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(f.store->take_queued_messages("c1", kWindow).value().empty());
    // The expired files are gone too, although no window returned them; the file set aside is
    // neither taken nor deleted.
    EXPECT_EQ(names_in(f.layout().queues_dir / "c1"), std::set<std::string>{set_aside});
}

// An unreadable queue file fails the take that reaches it before anything is
// deleted; the messages before it still come out, and once the clean-up has
// set it aside the rest follows.
// A queue read in two steps: the oldest messages with their file names, left
// in place (expired ones before them go), and then exactly the files named.
TEST(FileStore, APeekedMessageStaysQueuedUntilItsFileIsRemoved) {
    Fixture f;
    f.clock.now = SystemTime(100s);
    // Stored at 50 s with 10 s to live: expired at 60 s, 40 s before the clock's time. It is the
    // oldest file, so the peek has to get past it to reach "a".
    ASSERT_TRUE(f.store->queue_message(queued("c1", "expired", 50, 10)));
    for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(f.store->queue_message(queued("c1", t, 60)));

    auto first = f.store->peek_queued_messages("c1", 2);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].second.topic, "a");
    EXPECT_EQ((*first)[1].second.topic, "b");
    EXPECT_EQ(names_in(f.layout().queues_dir / "c1").size(), 3u) << "the expired one went, the peeked ones stay";
    // Peeking keeps no position: a second call starts again at the oldest message.
    EXPECT_EQ(topics(f.store->peek_queued_messages("c1", 5).value()), (std::vector<std::string>{"a", "b", "c"}));

    // Names that are no longer there do not fail the call, so a repeated name is harmless to the
    // result, and a name that leads out of the client's folder does not stop the valid one from
    // being removed.
    ASSERT_TRUE(f.store->remove_queued_files("c1", {(*first)[0].first, "../../elsewhere", (*first)[0].first}));
    EXPECT_EQ(topics(f.store->peek_queued_messages("c1", 5).value()), (std::vector<std::string>{"b", "c"}));
    // The removal must hold on disk and not just in the store's memory, so the remaining messages
    // are read by a new store.
    f.reopen();
    EXPECT_EQ(topics(f.store->take_queued_messages("c1").value()), (std::vector<std::string>{"b", "c"}));
}

TEST(FileStore, TakeStopsAtAnUnreadableFileWithoutLosingMessages) {
    Fixture f;
    for (const char* topic : {"a", "b", "c", "d"}) ASSERT_TRUE(f.store->queue_message(queued("c1", topic, 10)));
    const Path damaged = queue_file_of(f, "c1", "c");
    ASSERT_FALSE(damaged.empty());
    write_text(damaged, "nope");
    // A window of one ends before the damaged file, so "a" comes out although "c" cannot be read.
    EXPECT_EQ(topics(f.store->take_queued_messages("c1", 1).value()), (std::vector<std::string>{"a"}));
    auto failed = f.store->take_queued_messages("c1", 5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Configuration);
    // The failed take had already read "b" but deleted nothing: b, c and d are all still there.
    // Deleting file by file while reading would have lost "b" to the caller.
    EXPECT_EQ(names_in(f.layout().queues_dir / "c1").size(), 3u);

    log::Capture cap(log::Level::Warn);
    ASSERT_TRUE(f.store->cleanup_expired({}));
    // Once renamed, the damaged file no longer counts as part of the queue, and a window of five
    // runs past its place to "d".
    EXPECT_EQ(topics(f.store->take_queued_messages("c1", 5).value()), (std::vector<std::string>{"b", "d"}));
}

// Two connections of one client taking windows at once (a take-over) while
// messages keep arriving: every message comes out exactly once.
TEST(FileStore, ConcurrentWindowedTakesHandOutEachMessageOnce) {
    constexpr int kBacklog = 200;
    constexpr int kLater = 100;
    Fixture f;
    for (int i = 0; i < kBacklog; ++i) ASSERT_TRUE(f.store->queue_message(queued("c1", std::to_string(i), 10)));
    f.reopen();  // both takers list the folder into the index at once
    std::atomic<bool> produced{false};
    std::thread producer([&] {
        for (int i = kBacklog; i < kBacklog + kLater; ++i)
            EXPECT_TRUE(f.store->queue_message(queued("c1", std::to_string(i), 11)));
        // Set only after the last message has been queued; the takers rely on this order to know
        // when an empty queue is final.
        produced = true;
    });
    auto taker = [&](std::vector<std::string>& out) {
        for (;;) {
            // The flag must be read before the take. Read afterwards, the producer could queue its
            // last messages between an empty take and the check, and both takers could leave with
            // messages still waiting.
            const bool last = produced.load();
            auto taken = f.store->take_queued_messages("c1", 5);
            ASSERT_TRUE(taken) << taken.error().to_string();
            for (auto& m : *taken) out.push_back(m.topic);
            if (last && taken->empty()) return;
        }
    };
    std::vector<std::string> first, second;
    std::thread a(taker, std::ref(first));
    std::thread b(taker, std::ref(second));
    producer.join();
    a.join();
    b.join();
    first.insert(first.end(), second.begin(), second.end());
    // 200 from before the restart and 100 queued during the takes. As with the single taker, the
    // count and the search for duplicates are needed together.
    ASSERT_EQ(first.size(), static_cast<std::size_t>(kBacklog + kLater));
    std::sort(first.begin(), first.end());
    EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end());
}

TEST(FileStore, FullQueueDropsItsOldestFiles) {
    log::Capture cap(log::Level::Warn);
    Fixture f(3);
    // With room for three, the fourth message pushes out "0" and the fifth "1". Two drops in a row
    // are one episode and give one warning.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.store->queue_message(queued("c1", std::to_string(i), 10 + i)));
    EXPECT_EQ(topics(f.store->get_queued_messages("c1").value()), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(cap.events().size(), 1u);

    // The bound holds across a restart: the index is rebuilt from the files.
    f.reopen(3);
    // The new store has been told of no earlier message, yet it must count 2, 3 and 4 from disk to
    // know that "5" makes four and that "2" has to go.
    ASSERT_TRUE(f.store->queue_message(queued("c1", "5", 20)));
    EXPECT_EQ(topics(f.store->get_queued_messages("c1").value()), (std::vector<std::string>{"3", "4", "5"}));
}

// The byte bounds of the memory queues hold for the files too: a client's
// queue keeps at most per_client bytes of files and all queues at most total,
// the oldest dropped first with one WARN per client and episode; after a
// restart a client's earlier files count again.
TEST(FileStore, FullQueueByBytesDropsItsOldestFiles) {
    log::Capture cap(log::Level::Warn);
    Fixture f;
    auto message = [](std::string client, std::string topic) {
        QueuedMessage m = queued(std::move(client), std::move(topic));
        m.payload.assign(1000, 7);
        return m;
    };
    ASSERT_TRUE(f.store->queue_message(message("probe", "0")));
    // The limits count whole files, not payloads, so one file is measured and the bounds are set
    // in multiples of it. The folder holds a single file, which makes the first entry the right
    // one.
    const std::size_t size = std::filesystem::directory_iterator(f.layout().queues_dir / "probe")->file_size();
    // The probe must go before the limits apply, or its file would use up part of the total.
    ASSERT_TRUE(f.store->remove_queued_messages("probe"));
    f.reopen(kMaxQueuedPerClient, QueueBytes{3 * size, 5 * size});

    for (const char* t : {"0", "1", "2", "3", "4"}) ASSERT_TRUE(f.store->queue_message(message("c1", t)));
    EXPECT_EQ(topics(f.store->get_queued_messages("c1").value()), (std::vector<std::string>{"2", "3", "4"}));
    // c1 holds three files, so "5" and "6" fill the total of five and "7" passes it. The queue
    // being written to gives up its own oldest, "5", while c1 keeps its files.
    for (const char* t : {"5", "6", "7"}) ASSERT_TRUE(f.store->queue_message(message("c2", t)));
    EXPECT_EQ(topics(f.store->get_queued_messages("c2").value()), (std::vector<std::string>{"6", "7"}));
    ASSERT_EQ(cap.events().size(), 2u);
    EXPECT_NE(cap.events()[0].message.find("c1 is full (" + std::to_string(3 * size) + " bytes)"), std::string::npos);
    EXPECT_NE(cap.events()[1].message.find("c2 is full (" + std::to_string(5 * size) + " bytes in all queues)"),
              std::string::npos);

    f.reopen(kMaxQueuedPerClient, QueueBytes{3 * size, 5 * size});
    ASSERT_TRUE(f.store->queue_message(message("c1", "8")));
    // c1 had 2, 3 and 4 on disk; with "8" it would hold four files against a bound of three, so
    // "2" goes.
    EXPECT_EQ(topics(f.store->get_queued_messages("c1").value()), (std::vector<std::string>{"3", "4", "8"}));
}

TEST(FileStore, QueueDirectoryFailuresKeepTheirOwnKinds) {
    Fixture f;
    write_text(f.layout().queues_dir / "c1", "a file where the client's folder belongs");
    auto r = f.store->queue_message(queued("c1", "t"));
    ASSERT_FALSE(r);
    // A folder that cannot be made is reported as Configuration, whereas a refused client
    // identifier is reported as Io; callers can tell the two apart.
    EXPECT_EQ(r.error().kind(), ErrorKind::Configuration);
    EXPECT_EQ(r.error().text().rfind("Failed to create queue dir for c1: ", 0), 0u);

    // Removing the queue of a client that has none is a success, so callers need not check first.
    EXPECT_TRUE(f.store->remove_queued_messages("nobody"));
    ASSERT_TRUE(f.store->queue_message(queued("c2", "t")));
    log::Capture cap;
    ASSERT_TRUE(f.store->remove_queued_messages("c2"));
    EXPECT_FALSE(std::filesystem::exists(f.layout().queues_dir / "c2"));
    EXPECT_TRUE(cap.contains(log::Level::Debug, kFileBackendTarget, "Removed all queued messages for client: c2"));
}

TEST(FileStore, InflightFilesPerDirectionAndPacketId) {
    Fixture f;
    ASSERT_TRUE(f.store->store_inflight(inflight("c1", 1, InflightDirection::Inbound)));
    ASSERT_TRUE(f.store->store_inflight(inflight("c1", 1, InflightDirection::Outbound)));
    ASSERT_TRUE(f.store->store_inflight(inflight("c1", 65535, InflightDirection::Outbound)));
    auto phase_change = inflight("c1", 65535, InflightDirection::Outbound);
    phase_change.phase = InflightPhase::AwaitingPubcomp;
    // Same client, direction and packet identifier, so this replaces outbound_65535.json: four
    // stores make three files. Identifier 1 keeps two files because the direction is part of the
    // name.
    ASSERT_TRUE(f.store->store_inflight(phase_change));
    write_text(f.layout().inflight_dir / "c1" / "note.txt", "ignored");
    EXPECT_EQ(names_in(f.layout().inflight_dir / "c1"),
              (std::set<std::string>{"inbound_1.json", "outbound_1.json", "outbound_65535.json", "note.txt"}));
    auto all = f.store->get_inflight("c1").value();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(std::count(all.begin(), all.end(), phase_change), 1);

    // The folder goes with the last removal only if nothing else is in it, so the foreign file has
    // to be deleted first.
    std::filesystem::remove(f.layout().inflight_dir / "c1" / "note.txt");
    // The last pair, inbound 4, was never stored, and by then the folder is gone as well: removing
    // an absent entry succeeds. The first element is spelled std::pair because the plain braces
    // after it give the compiler no type to deduce.
    for (auto [id, dir] : {std::pair{1, InflightDirection::Inbound}, {1, InflightDirection::Outbound},
                           {65535, InflightDirection::Outbound}, {4, InflightDirection::Inbound}})
        ASSERT_TRUE(f.store->remove_inflight("c1", static_cast<std::uint16_t>(id), dir));
    EXPECT_FALSE(std::filesystem::exists(f.layout().inflight_dir / "c1"));  // the last removal took the folder
    EXPECT_TRUE(f.store->get_inflight("c1").value().empty());
    EXPECT_TRUE(f.store->remove_all_inflight("c1"));
}

TEST(FileStore, ExpiredInflightFilesAreDeletedOnLoad) {
    Fixture f;
    ASSERT_TRUE(f.store->store_inflight(inflight("c1", 1, InflightDirection::Outbound, 1'700'000'000)));
    ASSERT_TRUE(f.store->store_inflight(inflight("c1", 2, InflightDirection::Outbound)));
    // As with queued messages, an entry whose deadline equals the clock is still live; one second
    // later the load drops it and deletes its file.
    EXPECT_EQ(f.store->get_inflight("c1").value().size(), 2u);  // deadline equals now
    f.clock.advance(1s);
    auto live = f.store->get_inflight("c1").value();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].packet_id, 2);
    EXPECT_EQ(names_in(f.layout().inflight_dir / "c1"), std::set<std::string>{"outbound_2.json"});

    write_text(f.layout().inflight_dir / "c1" / "inbound_3.json", "[]");
    auto broken = f.store->get_inflight("c1");
    // One damaged in-flight file fails the whole load, and the error names the file. Loading
    // retained messages differs: it sets such a file aside and returns the rest.
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().text().find("inbound_3.json"), std::string::npos);
}

TEST(FileStore, RetainedFilesAreNamedByTopicAndLoadedByName) {
    Fixture f;
    ASSERT_TRUE(f.store->store_retained("a/b", retained("a/b")));
    ASSERT_TRUE(f.store->store_retained("100%", retained("100%")));
    ASSERT_TRUE(f.store->store_retained("$SYS/info", retained("$SYS/info")));
    ASSERT_TRUE(f.store->store_retained("snapshot-a", retained("snapshot-a")));
    // A copy of a/b's record under another name makes the name and the content disagree, to show
    // which of them the load follows.
    write_text(f.layout().retained_dir / "x.json", read_text(f.layout().retained_dir / "a%2Fb.json"));
    EXPECT_EQ(names_in(f.layout().retained_dir),
              (std::set<std::string>{"a%2Fb.json", "100%25.json", "%24SYS%2Finfo.json", "snapshot-a.json", "x.json"}));

    auto all = f.store->get_retained_messages("#").value();
    std::set<std::string> loaded;
    for (auto& [topic, m] : all) {
        loaded.insert(topic);
        EXPECT_EQ(m.topic, topic);  // x.json holds the record of a/b: still x, as its name says
    }
    // $SYS/info is stored but not returned: in MQTT a filter that starts with a wildcard does not
    // match topics beginning with "$".
    EXPECT_EQ(loaded, (std::set<std::string>{"a/b", "100%", "snapshot-a", "x"}));  // x: the name decides

    log::Capture cap;
    ASSERT_TRUE(f.store->remove_retained("a/b"));
    ASSERT_TRUE(f.store->remove_retained("a/b"));
    // The second removal finds no file: it succeeds and logs nothing, so there is one event for
    // two calls.
    EXPECT_EQ(cap.events().size(), 1u);
}

// A topic of 1 000 bytes (85 levels of 11) passes what a file name holds:
// its retained message is stored under the topic's digest, read back by the
// topic its record holds, and removed; a record whose topic is not the one
// its digest name says is skipped. Queued messages of such a topic, QoS 0
// and 1, are kept too.
TEST(FileStore, TopicsLongerThanAFileNameAreKept) {
    log::Capture cap(log::Level::Warn);
    Fixture f;
    std::string topic;
    // Each level adds 11 bytes: the first is 11 letters, the others a slash and 10 letters. That
    // makes 85 * 11 = 935 bytes, and the resize adds 65 more to the last level.
    for (int level = 0; level < 85; ++level) topic += (level ? "/" : "") + std::string(level ? 10 : 11, 'a' + level % 26);
    topic.resize(1000, 'z');
    ASSERT_TRUE(f.store->store_retained(topic, retained(topic)));
    ASSERT_TRUE(f.store->store_retained("a/b", retained("a/b")));
    const std::set<std::string> names = names_in(f.layout().retained_dir);
    ASSERT_EQ(names.size(), 2u);
    // MQTT does not allow "#" in a topic name, so a leading "#" sets digest names apart from those
    // made from a topic.
    const std::string digest_name = *std::find_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '#'; });
    // The "#", 64 characters of digest and the five of ".json" make 70.
    EXPECT_EQ(digest_name.size(), 1 + 64 + 5u);

    f.reopen();
    // A digest name cannot be matched against a filter, so the topic must be read from the record.
    // The three filters are the wildcard for everything, the exact topic, and its first level
    // followed by "/#"; a/b matches the first of them only.
    for (const std::string& filter : std::vector<std::string>{"#", topic, topic.substr(0, 12) + "#"}) {
        auto found = f.store->get_retained_messages(filter).value();
        std::set<std::string> topics;
        for (const auto& [t, m] : found) topics.insert(t);
        EXPECT_TRUE(topics.contains(topic)) << filter.substr(0, 20);
        EXPECT_EQ(topics.contains("a/b"), filter == "#");
    }
    // Another topic's record under this name is not taken for this topic.
    const std::string held = read_text(f.layout().retained_dir / digest_name);
    write_text(f.layout().retained_dir / ("#" + std::string(64, '0') + ".json"), held);
    // The copy is not counted: a/b and the long topic remain, and skipping the copy gives the one
    // warning of the whole test so far.
    EXPECT_EQ(f.store->get_retained_messages("#").value().size(), 2u);
    EXPECT_EQ(cap.events().size(), 1u);

    ASSERT_TRUE(f.store->remove_retained(topic));
    EXPECT_FALSE(std::filesystem::exists(f.layout().retained_dir / digest_name));

    for (const QoS qos : {QoS::AtMostOnce, QoS::AtLeastOnce}) {
        QueuedMessage m = queued("c1", topic);
        m.qos = qos;
        ASSERT_TRUE(f.store->queue_message(m));
    }
    const auto back = f.store->take_queued_messages("c1").value();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].topic, topic);
    EXPECT_EQ(back[1].qos, QoS::AtLeastOnce);
}

TEST(FileStore, RetainedLoadSkipsExpiredSnapshotAndDamagedFiles) {
    log::Capture cap(log::Level::Warn);
    Fixture f;
    ASSERT_TRUE(f.store->store_retained("keep", retained("keep")));
    // Stored 1 000 s before the fixture's clock with 60 s to live, so it expired 940 s ago.
    ASSERT_TRUE(f.store->store_retained("old", retained("old", 1'699'999'000, 60)));
    write_text(f.layout().retained_dir / "snapshot-b.json", R"({"generation":1,"messages":{}})");
    write_text(f.layout().retained_dir / "broken.json", R"({"topic":"broken")");
    // The name decodes to other/broken, two levels, while "+" matches a single one. The name alone
    // rules it out, so its content is not looked at and the file is not renamed.
    write_text(f.layout().retained_dir / "other%2Fbroken.json", "garbage");  // does not match: never read
    auto all = f.store->get_retained_messages("+");
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].first, "keep");
    // Loading retained messages skips an expired record but keeps its file, unlike loading queued
    // or in-flight messages, which deletes what has expired.
    EXPECT_TRUE(std::filesystem::exists(f.layout().retained_dir / "old.json"));  // left for the clean-up
    EXPECT_TRUE(std::filesystem::exists(f.layout().retained_dir / "snapshot-b.json"));
    EXPECT_TRUE(std::filesystem::exists(f.layout().retained_dir / "broken.json.corrupt"));
    EXPECT_TRUE(std::filesystem::exists(f.layout().retained_dir / "other%2Fbroken.json"));
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_NE(cap.events()[0].message.find("broken.json"), std::string::npos);
}

// Every file the store writes and every folder it makes, below the storage
// directory, with its permission bits.
std::map<std::string, unsigned> modes_below(const Path& base) {
    std::map<std::string, unsigned> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(base)) {
        // lstat describes the entry itself, so a symbolic link would show its own mode and not
        // that of its target. The mask 07777 keeps the set-id and sticky bits as well, so an
        // unexpected one would fail the comparison.
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0)
            out[std::filesystem::relative(e.path(), base).string()] = st.st_mode & 07777;
    }
    return out;
}

TEST(FileStore, StoredPayloadsAreReadableByTheOwnerAlone) {
    // With a mask of 022, files and folders made with default modes would be 0644 and 0755, so the
    // 0600 and 0700 expected below must come from the store. The mask belongs to the whole
    // process, which is why the old one is kept.
    const mode_t old_mask = ::umask(022);
    TestDir dir;
    const Path base = dir / "store";
    {
        // A folder left by an earlier version, open to everyone.
        std::filesystem::create_directories(base / "queues");
        std::filesystem::permissions(base / "queues", std::filesystem::perms(0755));
    }
    // Opening the directory must also tighten a folder that already exists, not just create new
    // ones with the right mode: queues was left at 0755 above.
    FileStore store(open_storage_dir(base).value());
    ClientSession session;
    session.client_id = "c1";
    ASSERT_TRUE(store.write_session(session));
    ASSERT_TRUE(store.store_retained("a/b", retained("a/b")));
    ASSERT_TRUE(store.queue_message(queued("c1", "q")));
    ASSERT_TRUE(store.store_inflight(inflight("c1", 7, InflightDirection::Outbound)));
    ::umask(old_mask);

    const auto modes = modes_below(base);
    EXPECT_EQ(modes.size(), 11u);  // version file, four folders, two client folders, four records
    for (const auto& [name, mode] : modes) {
        const bool folder = std::filesystem::is_directory(base / name);
        EXPECT_EQ(mode, folder ? 0700u : 0600u) << name;
    }
}

TEST(FileStore, CleanupRemovesExpiredRecordsAndEmptyClientFolders) {
    Fixture f;
    // "Now" is a whole second just after the files below are written.
    const std::uint64_t t = to_stored_secs(SystemTime::clock::now()) + 2;
    f.clock.now = SystemTime(std::chrono::seconds(t));
    ASSERT_TRUE(f.store->store_retained("gone", retained("gone", t - 1000, 60)));
    ASSERT_TRUE(f.store->store_retained("edge", retained("edge", t - 60, 60)));  // deadline == now
    // Dated at second 1 but without an expiry: age alone never removes a record.
    ASSERT_TRUE(f.store->store_retained("forever", retained("forever", 1)));
    ASSERT_TRUE(f.store->write_session(ClientSession::create("zero", true, 0, f.clock.now)));
    ASSERT_TRUE(f.store->write_session(ClientSession::create("cached", true, 0, f.clock.now)));
    ASSERT_TRUE(f.store->write_session(ClientSession::create("long", true, 3600, f.clock.now)));
    ASSERT_TRUE(f.store->queue_message(queued("q1", "gone", t - 1000, 60)));
    ASSERT_TRUE(f.store->queue_message(queued("q2", "gone", t - 1000, 60)));
    // q2 keeps one live message, so its folder must stay, while q1 loses its only file and its
    // folder with it.
    ASSERT_TRUE(f.store->queue_message(queued("q2", "keep", t - 1000)));
    std::filesystem::create_directories(f.layout().queues_dir / "empty");
    write_text(f.layout().queues_dir / "stray.json", "{}");
    ASSERT_TRUE(f.store->store_inflight(inflight("i1", 1, InflightDirection::Inbound, t - 1)));
    std::filesystem::create_directories(f.layout().inflight_dir / "empty");
    write_text(f.layout().inflight_dir / "stray", "x");

    log::Capture cap;
    // Names the sessions held in memory. "cached" has run out just like "zero", but its file stays
    // because the predicate claims it.
    auto in_cache = [](std::string_view id) { return id == "cached"; };
    auto n = f.store->cleanup_expired(in_cache);
    ASSERT_TRUE(n) << n.error().to_string();
    // The count covers records only; the emptied and empty client folders that go in the same run
    // are not part of it.
    EXPECT_EQ(*n, 5u);  // gone.json, zero.json, two queued, one in flight
    EXPECT_TRUE(cap.contains(log::Level::Info, kFileBackendTarget, "Cleaned up 5 expired storage entries"));
    EXPECT_EQ(names_in(f.layout().retained_dir), (std::set<std::string>{"edge.json", "forever.json"}));
    EXPECT_EQ(names_in(f.layout().sessions_dir), (std::set<std::string>{"cached.json", "long.json"}));
    EXPECT_EQ(names_in(f.layout().queues_dir), (std::set<std::string>{"q2", "stray.json"}));
    EXPECT_EQ(names_in(f.layout().inflight_dir), std::set<std::string>{"stray"});

    cap.clear();
    // With nothing left to remove, the run returns zero and writes no log line at all, not a
    // message about zero entries.
    EXPECT_EQ(f.store->cleanup_expired(in_cache).value(), 0u);
    EXPECT_TRUE(cap.events().empty());
}

TEST(FileStore, CleanupSetsDamagedFilesAsideAndGoesOn) {
    Fixture f;
    ASSERT_TRUE(f.store->store_retained("gone", retained("gone", 1, 1)));
    write_text(f.layout().retained_dir / "bad.json", "{");
    write_text(f.layout().retained_dir / "snapshot-a.json", R"({"generation":1,"messages":{}})");
    // Valid JSON, but not a session: a record of the wrong shape is set aside just like one that
    // cannot be parsed.
    write_text(f.layout().sessions_dir / "bad.json", "[1]");
    write_text(f.layout().queues_dir / "c1" / "1_1.json", "nope");
    // A folder under a record's name cannot be read as a file. It must not stop the run, and the
    // three warnings expected below are accounted for by the three damaged files.
    std::filesystem::create_directories(f.layout().inflight_dir / "c1" / "outbound_1.json");  // unreadable
    log::Capture cap(log::Level::Warn);
    auto n = f.store->cleanup_expired({});
    ASSERT_TRUE(n) << n.error().to_string();
    // Only gone.json counts as cleaned up; files set aside are not included in the number.
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(cap.events().size(), 3u);
    for (const auto& path : {f.layout().retained_dir / "bad.json.corrupt", f.layout().sessions_dir / "bad.json.corrupt",
                             f.layout().queues_dir / "c1" / "1_1.json.corrupt",
                             f.layout().retained_dir / "snapshot-a.json"})
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(FileStore, CleanupWithoutQueuesFolderFailsAfterTheEarlierStages) {
    Fixture f;
    ASSERT_TRUE(f.store->store_retained("gone", retained("gone", 1, 1)));
    std::filesystem::remove_all(f.layout().queues_dir);
    auto n = f.store->cleanup_expired({});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(), "IO error: Failed to read queues directory: No such file or directory");
    // The retained stage ran before the missing folder was reached, and its deletions stand. The
    // caller gets the error alone, without the number of entries already removed.
    EXPECT_FALSE(std::filesystem::exists(f.layout().retained_dir / "gone.json"));
}

}  // namespace
}  // namespace quenlo::broker::storage
