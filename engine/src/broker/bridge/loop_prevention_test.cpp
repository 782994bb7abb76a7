/*
 * Drives LoopPrevention with a manual clock, so that the TTL and the spacing between cleanings are
 * hit exactly and without waiting. Fingerprints are compared in pairs first; the other tests go
 * through check_and_record. Captured debug lines show when a loop is reported or a cleaning runs,
 * so changing their wording breaks these tests.
 */
#include "broker/bridge/loop_prevention.hpp"

#include <gtest/gtest.h>

#include "broker/bridge/test_messages.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

using namespace std::chrono_literals;
using config::Duration;
using testing::message;

TEST(LoopPrevention, FingerprintsTellMessagesApart) {
    auto with_extras = message("a/b", "x", codec::QoS::AtLeastOnce);
    with_extras.dup = true;
    with_extras.packet_id = 7;
    with_extras.properties.add_user_property("k", "v");
    struct Case {
        const char* name;
        codec::PublishPacket a, b;
        bool same;
    };
    // The second and third pairs join to the same bytes, "abc" and "a/b", so only the length
    // fields keep them apart.
    const Case cases[] = {
        {"identical", message("a/b", "x"), message("a/b", "x"), true},
        {"topic bytes moved into the payload", message("ab", "c"), message("a", "bc"), false},
        {"empty payload against empty topic tail", message("a/b", ""), message("a/", "b"), false},
        {"other payload", message("a/b", "x"), message("a/b", "y"), false},
        {"other QoS", message("a/b", "x", codec::QoS::AtMostOnce), message("a/b", "x", codec::QoS::AtLeastOnce), false},
        {"other retain flag", message("a/b", "x", codec::QoS::AtMostOnce, false),
         message("a/b", "x", codec::QoS::AtMostOnce, true), false},
        {"properties, DUP and packet id do not count", with_extras, message("a/b", "x", codec::QoS::AtLeastOnce), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoopPrevention::fingerprint(c.a) == LoopPrevention::fingerprint(c.b), c.same);
    }
}

TEST(LoopPrevention, RepeatWithinTheTimeToLiveIsALoopLoggedOnce) {
    log::Capture logs;
    time::ManualClock clock;
    LoopPrevention loops(Duration::from_secs(60), 10000, clock);
    const auto m = message("a/b", "x");
    EXPECT_FALSE(loops.check_and_record(m));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "quenlo::broker::bridge::loop_prevention",
                              "Message fingerprint recorded for topic: a/b, cache size: 1"));
    clock.advance(59s);
    EXPECT_TRUE(loops.check_and_record(m));
    EXPECT_TRUE(loops.check_and_record(m));  // seen_at is not renewed by a loop
    std::size_t loop_lines = 0;
    // Adds a bool per event, which counts the matching lines. Two loops were reported, but only
    // the first was logged.
    for (const auto& e : logs.events()) loop_lines += e.message == "Message loop detected for topic: a/b";
    EXPECT_EQ(loop_lines, 1u);

    clock.advance(1s);  // exactly the TTL: expired
    // The age is now 60 s, and 60 < 60 is false, so the message is recorded again with a new time.
    EXPECT_FALSE(loops.check_and_record(m));
    EXPECT_TRUE(loops.check_and_record(m));  // recorded anew, the loop is logged again
    // The capture was not cleared, so the total covers both windows: one line from the first and
    // one from the second.
    loop_lines = 0;
    for (const auto& e : logs.events()) loop_lines += e.message == "Message loop detected for topic: a/b";
    EXPECT_EQ(loop_lines, 2u);
}

TEST(LoopPrevention, ZeroTimeToLiveNeverReportsALoop) {
    time::ManualClock clock;
    // With no time to live, even an entry of age zero fails the strict comparison, and each call
    // overwrites the same key.
    LoopPrevention loops(Duration(), 10, clock);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(loops.check_and_record(message("a", "x")));
}

TEST(LoopPrevention, CleaningKeepsLiveEntriesAndRunsAtMostOnceASecond) {
    log::Capture logs;
    time::ManualClock clock;
    LoopPrevention loops(Duration::from_secs(10), 2, clock);
    // These calls find 0, 1 and 2 entries, none above the maximum of 2, so no cleaning runs yet.
    for (auto t : {"1", "2", "3"}) EXPECT_FALSE(loops.check_and_record(message(t, "")));
    EXPECT_FALSE(loops.check_and_record(message("4", "")));  // above the size: a cleaning that removes nothing
    EXPECT_TRUE(logs.contains(log::Level::Debug, "quenlo::broker::bridge::loop_prevention",
                              "Loop prevention cache cleaned, size: 3"));
    // The three live entries stayed and the fourth was added, which shows that the maximum does
    // not cap the size.
    EXPECT_EQ(loops.size(), 4u);

    clock.advance(10s);  // every entry has expired
    logs.clear();
    // Finds 4 entries and a last cleaning 10 s ago, so all four are erased before "5" is recorded.
    EXPECT_FALSE(loops.check_and_record(message("5", "")));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "quenlo::broker::bridge::loop_prevention",
                              "Loop prevention cache cleaned, size: 0"));
    EXPECT_EQ(loops.size(), 1u);

    // These find 1 and 2 entries, so they trigger no cleaning and leave 3 for the next step.
    for (auto t : {"6", "7"}) EXPECT_FALSE(loops.check_and_record(message(t, "")));
    clock.advance(10s);
    EXPECT_FALSE(loops.check_and_record(message("8", "")));  // cleans: 3 expired entries go
    EXPECT_EQ(loops.size(), 1u);
    for (auto t : {"9", "10"}) EXPECT_FALSE(loops.check_and_record(message(t, "")));
    // The map holds "8", "9" and "10", which is above the maximum, but the last cleaning was only
    // 500 ms ago.
    clock.advance(500ms);
    logs.clear();
    EXPECT_FALSE(loops.check_and_record(message("11", "")));  // above the size again, but within a second
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("cleaned"), std::string::npos);
    // Three entries plus "11": the spacing rule let the map grow instead of scanning it again.
    EXPECT_EQ(loops.size(), 4u);
}

}  // namespace
}  // namespace quenlo::broker::bridge
