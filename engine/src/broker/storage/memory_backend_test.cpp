/*
 * Checks the memory backend's expiry, queue bounds, in-flight keys, retained lookups and snapshot
 * marks through its public methods. Tests about time pass a TestClock to the constructor and move
 * it by hand, so that the exact instant of expiry can be tested. Two tests use real threads to
 * check that concurrent calls neither lose nor mix records. Log lines are checked through a
 * log::Capture created before the calls it is to see.
 */
#include "broker/storage/memory_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "broker/storage/log_target.hpp"
#include "broker/storage/retained_snapshot.hpp"
#include "broker/storage/test_dir.hpp"
#include "broker/storage/test_records.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {
namespace {

using namespace std::chrono_literals;
using testing::inflight;
using testing::queued;
using testing::retained;
using testing::topics;
using testing::TestClock;

TEST(MemoryBackend, SessionsExpireStrictlyAfterTheirInterval) {
    TestClock clock;
    MemoryBackend backend(clock.fn());
    backend.store_session(ClientSession::create("zero", true, 0, clock.now));
    backend.store_session(ClientSession::create("hour", true, 3600, clock.now));
    backend.store_session(ClientSession::create("never", true, std::nullopt, clock.now));

    EXPECT_TRUE(backend.get_session("zero"));  // equal times are not expired
    clock.advance(1ns);
    EXPECT_FALSE(backend.get_session("zero"));
    // The clock now stands 3600 s and 1 ns after creation, just past the interval of `hour`; a
    // session without an interval stays.
    clock.advance(3600s);
    EXPECT_FALSE(backend.get_session("hour"));
    EXPECT_TRUE(backend.get_session("never"));
    EXPECT_FALSE(backend.get_session("unknown"));
}

TEST(MemoryBackend, StoringReplacesAndRemovalOfUnknownClientsIsLogged) {
    log::Capture cap;
    MemoryBackend backend;
    auto s = ClientSession::create("c1", true, std::nullopt);
    backend.store_session(s);
    // Changes only the local copy; the backend has the new value once the session is stored again.
    s.receive_maximum = 5;
    backend.store_session(s);
    EXPECT_EQ(backend.get_session("c1")->receive_maximum, 5);
    // Removing an unknown client changes nothing in the map but still writes the log line.
    backend.remove_session("nobody");
    EXPECT_TRUE(cap.contains(log::Level::Debug, kMemoryBackendTarget, "Stored session for client: c1"));
    EXPECT_TRUE(cap.contains(log::Level::Debug, kMemoryBackendTarget, "Removed session for client: nobody"));
}

TEST(MemoryBackend, QueueKeepsOrderSkipsExpiredAndTakeEmptiesIt) {
    TestClock clock;
    MemoryBackend backend(clock.fn());
    auto expiring = queued("c1", "b");
    // The deadline is 10 s ahead: b is still returned at exactly 10 s and skipped 1 ns later.
    expiring.expires_at = clock.now + 10s;
    backend.queue_message(queued("c1", "a"));
    backend.queue_message(expiring);
    backend.queue_message(queued("c1", "c"));
    backend.queue_message(queued("c2", "other"));

    clock.advance(10s);
    EXPECT_EQ(topics(backend.get_queued_messages("c1")), (std::vector<std::string>{"a", "b", "c"}));
    clock.advance(1ns);
    EXPECT_EQ(topics(backend.get_queued_messages("c1")), (std::vector<std::string>{"a", "c"}));
    // The lookups above left the queue as it was, so the take still finds a and c; it empties only
    // the queue of c1.
    EXPECT_EQ(topics(backend.take_queued_messages("c1")), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(backend.get_queued_messages("c1").empty());
    EXPECT_EQ(backend.get_queued_messages("c2").size(), 1u);
}

TEST(MemoryBackend, MessagesQueuedDuringATakeAreNeverLost) {
    MemoryBackend backend;
    // Below kMaxQueuedPerClient, so the count bound drops nothing even if the taking thread falls
    // far behind.
    constexpr int kMessages = 20'000;
    std::thread producer([&] {
        for (int i = 0; i < kMessages; ++i) backend.queue_message(queued("c1", std::to_string(i)));
    });
    std::vector<std::string> seen;
    // The loop ends only when enough messages have arrived, so a lost one shows as a test that
    // does not finish. The order check afterwards finds duplicates and swaps.
    while (seen.size() < static_cast<std::size_t>(kMessages)) {
        for (auto& m : backend.take_queued_messages("c1")) seen.push_back(m.topic);
    }
    producer.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

TEST(MemoryBackend, FullQueueDropsTheOldestWithOneWarningPerEpisode) {
    log::Capture cap(log::Level::Warn);
    MemoryBackend backend;
    // Sends 100,003 messages, so 0, 1 and 2 are dropped and 3 to 100002 remain. Those kept must
    // average no more than about 41 bytes, or the 4 MiB bound would act before the count bound.
    for (std::size_t i = 0; i < kMaxQueuedPerClient + 3; ++i) backend.queue_message(queued("c1", std::to_string(i)));
    auto ms = backend.get_queued_messages("c1");
    ASSERT_EQ(ms.size(), kMaxQueuedPerClient);
    EXPECT_EQ(ms.front().topic, "3");
    EXPECT_EQ(ms.back().topic, std::to_string(kMaxQueuedPerClient + 2));
    EXPECT_EQ(cap.events().size(), 1u);

    // The take erases the emptied queue together with its overflow_warned flag. One message over
    // the bound then causes one drop and the second warning.
    backend.take_queued_messages("c1");
    for (std::size_t i = 0; i < kMaxQueuedPerClient + 1; ++i) backend.queue_message(queued("c1", "x"));
    EXPECT_EQ(cap.events().size(), 2u);  // a new episode after the queue was emptied
}

TEST(MemoryBackend, QueuesAreBoundedInBytesPerClientAndInAll) {
    log::Capture cap(log::Level::Warn);
    // Each message: a 300-byte payload, a one-letter topic, a two-letter client: 303 bytes.
    auto sized = [](std::string client, std::string topic) {
        QueuedMessage m = queued(std::move(client), std::move(topic));
        m.payload.assign(300, 7);
        return m;
    };
    MemoryBackend backend(system_now, kMaxQueuedPerClient, QueueBytes{1000, 2500});
    // The fourth message brings c1 to 1212 bytes, over its 1000, so 0 is dropped and 909 bytes
    // remain.
    for (const char* t : {"0", "1", "2", "3"}) backend.queue_message(sized("c1", t));
    EXPECT_EQ(topics(backend.get_queued_messages("c1")), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(cap.contains(log::Level::Warn, kMemoryBackendTarget,
                             "Offline queue of client c1 is full (1000 bytes): dropping the oldest messages"));

    for (const char* t : {"a", "b", "c"}) backend.queue_message(sized("c2", t));
    // With 909 bytes each from c1 and c2, the sum passes 2500 only at z. c3 loses its own oldest,
    // x, which leaves 2424, and the other clients' queues are not touched.
    for (const char* t : {"x", "y", "z"}) backend.queue_message(sized("c3", t));  // 2727 bytes in all
    EXPECT_EQ(topics(backend.get_queued_messages("c3")), (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(topics(backend.get_queued_messages("c2")), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(
        cap.contains(log::Level::Warn, kMemoryBackendTarget,
                     "Offline queue of client c3 is full (2500 bytes in all queues): dropping the oldest messages"));

    // What is taken, removed or expires no longer counts.
    (void)backend.take_queued_messages("c1");
    backend.remove_queued_messages("c2");
    // c3 still holds y and z, 606 bytes. Six more messages of 303 bytes bring the sum to 2424,
    // within 2500, so nothing is dropped; bytes still counted for c1 or c2 would push it over.
    for (const char* t : {"1", "2", "3", "4", "5", "6"}) backend.queue_message(sized("c" + std::string(t), "m"));
    EXPECT_EQ(backend.get_queued_messages("c3").size(), 3u);
    EXPECT_EQ(backend.get_queued_messages("c6").size(), 1u);
}

TEST(MemoryBackend, InflightIsKeyedByPacketIdAndDirection) {
    TestClock clock;
    MemoryBackend backend(clock.fn());
    backend.store_inflight(inflight("c1", 1, InflightDirection::Inbound));
    backend.store_inflight(inflight("c1", 1, InflightDirection::Outbound));
    auto replaced = inflight("c1", 1, InflightDirection::Outbound);
    replaced.phase = InflightPhase::AwaitingPubcomp;
    backend.store_inflight(replaced);
    auto all = backend.get_inflight("c1");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& m) { return m.phase == InflightPhase::AwaitingPubcomp; }),
              1);

    // In memory expires_at decides, even when expires_at_secs has passed.
    auto live = inflight("c2", 9, InflightDirection::Outbound, 1);
    live.expires_at = clock.now + 1s;
    backend.store_inflight(live);
    // This record has only the stored deadline, 1 s after the epoch, which is long past; packet 9
    // is kept by its expires_at.
    backend.store_inflight(inflight("c2", 10, InflightDirection::Outbound, 1));
    ASSERT_EQ(backend.get_inflight("c2").size(), 1u);
    EXPECT_EQ(backend.get_inflight("c2")[0].packet_id, 9);

    backend.remove_inflight("c1", 1, InflightDirection::Inbound);
    backend.remove_inflight("c1", 1, InflightDirection::Outbound);
    // Removing both records erased the client's entry too, so this call finds no client and
    // returns early.
    backend.remove_inflight("c1", 77, InflightDirection::Outbound);
    EXPECT_TRUE(backend.get_inflight("c1").empty());
    backend.remove_all_inflight("c2");
    EXPECT_TRUE(backend.get_inflight("c2").empty());
}

// Clients served on different threads store and remove their records at
// once, many of them sharing a lock: each is left with exactly its own.
TEST(MemoryBackend, InflightOfClientsOnManyThreadsStaysApart) {
    TestClock clock;
    MemoryBackend backend(clock.fn());
    constexpr int kThreads = 8;
    constexpr int kClients = 40;
    constexpr std::uint16_t kIds = 20;
    auto client = [](int t, int c) { return "t" + std::to_string(t) + "-c" + std::to_string(c); };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int c = 0; c < kClients; ++c) {
                for (std::uint16_t p = 1; p <= kIds; ++p)
                    backend.store_inflight(inflight(client(t, c), p, InflightDirection::Outbound));
                // Odd ids go, so the ten even ones from 2 to 20 remain. Every fourth client then
                // loses those as well.
                for (std::uint16_t p = 1; p <= kIds; p += 2)
                    backend.remove_inflight(client(t, c), p, InflightDirection::Outbound);
                if (c % 4 == 0) backend.remove_all_inflight(client(t, c));
            }
        });
    }
    // Joined before the checks, since the threads use the locals by reference and the records are
    // final only once they end.
    for (auto& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        for (int c = 0; c < kClients; ++c) {
            const auto left = backend.get_inflight(client(t, c));
            ASSERT_EQ(left.size(), c % 4 == 0 ? 0u : kIds / 2u) << client(t, c);
            for (const auto& m : left) {
                EXPECT_EQ(m.client_id, client(t, c));
                EXPECT_EQ(m.packet_id % 2, 0);
            }
        }
    }
}

TEST(MemoryBackend, RetainedLookupMatchesFiltersAndLeavesExpiredForCleanup) {
    TestClock clock;
    MemoryBackend backend(clock.fn());
    backend.store_retained("a/b", retained("a/b"));
    backend.store_retained("a/c", retained("a/c", 1'700'000'000, 5));
    backend.store_retained("$SYS/x", retained("$SYS/x"));
    EXPECT_EQ(backend.get_retained_messages("a/+").size(), 2u);
    // Two of the three match: by MQTT's rule `#` does not cover topics that start with `$`.
    EXPECT_EQ(backend.get_retained_messages("#").size(), 2u);
    clock.advance(6s);
    auto live = backend.get_retained_messages("#");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].first, "a/b");
    // The lookup hid the expired a/c but did not erase it, so all three entries are still in the
    // map.
    EXPECT_EQ(backend.retained()->map.size(), 3u);
    backend.remove_retained("a/b");
    EXPECT_EQ(backend.retained()->map.size(), 2u);
}

TEST(MemoryBackend, CleanupCountsRemovedRecordsOnly) {
    TestClock clock;
    MemoryBackend backend(clock.fn());
    backend.store_retained("r1", retained("r1", 1'700'000'000, 1));
    backend.store_retained("r2", retained("r2"));
    backend.store_session(ClientSession::create("s0", true, 0, clock.now));
    backend.store_session(ClientSession::create("s1", true, 100, clock.now));
    auto q = queued("c1", "q");
    q.expires_at = clock.now + 1s;
    backend.queue_message(q);
    backend.queue_message(queued("c1", "keep"));
    auto other_client = q;
    other_client.client_id = "c9";
    backend.queue_message(other_client);
    backend.store_inflight(inflight("c1", 1, InflightDirection::Inbound, 1'700'000'000));

    // s0 has an interval of 0 and so ends at this very instant, but equal times do not count as
    // expired and nothing is removed.
    EXPECT_EQ(backend.cleanup_expired(), 0u);
    clock.advance(2s);
    log::Capture cap;
    EXPECT_EQ(backend.cleanup_expired(), 5u);  // r1, s0, two queued, one in flight
    EXPECT_TRUE(cap.contains(log::Level::Debug, kMemoryBackendTarget, "Cleaned up 5 expired storage entries"));
    EXPECT_EQ(topics(backend.get_queued_messages("c1")), (std::vector<std::string>{"keep"}));
    // The only message of c9 expired, so its whole queue is gone, while c1 keeps its other
    // message.
    EXPECT_TRUE(backend.get_queued_messages("c9").empty());
    EXPECT_TRUE(backend.get_session("s1"));
    EXPECT_EQ(backend.retained()->map.size(), 1u);
}

TEST(MemoryBackend, RetainedChangesMarkAnAttachedSnapshot) {
    testing::TestDir dir;
    TestClock clock;
    MemoryBackend backend(clock.fn());
    auto loaded = RetainedSnapshot::load(dir.path(), clock.now);
    ASSERT_TRUE(loaded);
    backend.attach_snapshot(loaded->snapshot);
    // Reads the snapshot's count afresh at each call; the steps below expect it to rise by one per
    // mark.
    auto generation = [&] { return backend.snapshot()->state().generation; };

    backend.remove_retained("absent");
    EXPECT_EQ(generation(), 0u);
    backend.store_retained("t", retained("t", 1'700'000'000, 1));
    backend.store_retained("u", retained("u", 1'700'000'000, 1));
    EXPECT_EQ(generation(), 2u);
    backend.remove_retained("u");
    EXPECT_EQ(generation(), 3u);
    // A sweep that removes nothing leaves the snapshot unmarked.
    EXPECT_EQ(backend.cleanup_expired(), 0u);
    EXPECT_EQ(generation(), 3u);
    clock.advance(2s);
    // Only t is left to expire, as u was removed above.
    EXPECT_EQ(backend.cleanup_expired(), 1u);
    EXPECT_EQ(generation(), 4u);  // one mark for the whole sweep
}

}  // namespace
}  // namespace quenlo::broker::storage
