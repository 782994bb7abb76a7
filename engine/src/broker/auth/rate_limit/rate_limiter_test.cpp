/*
 * Checks the limiter on its own, without providers or coroutines, on a clock that the tests move
 * by hand. A table of timed call sequences is replayed, each against a fresh limiter, to pin down
 * who passes and when. The remaining tests look at what a pass or refusal does not show: the log
 * events, the number of records kept, the sweep of expired keys and the order of eviction.
 */
#include "broker/auth/rate_limit/rate_limiter.hpp"

#include <gtest/gtest.h>

#include "broker/auth/rate_limit/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth::rate_limit {
namespace {

using namespace std::chrono_literals;

// A scripted sequence against one limiter: at time `at` (seconds since start),
// either check or reserve (expecting `passes`), record a failure / success, or
// release a reservation.
struct Step {
    // Must not decrease from one step to the next, because the replay advances the clock by the
    // difference.
    int at;
    enum { Check, Reserve, Release, Fail, Succeed } what;
    const char* ip;
    // No value means no user key at all, whereas an empty string is counted like any other name.
    std::optional<std::string> user;
    // Read only for Check and Reserve; the other steps return nothing to compare.
    bool passes = true;
};

struct Scenario {
    const char* name;
    // Window and lockout are in seconds.
    std::uint32_t max_attempts, window, lockout;
    std::vector<Step> steps;
};

// Two traces help when adding entries. In the third scenario the failures from 0 to 30 s have
// expired by 61 s, so those from 61 to 64 s make only four; the check at 65 s passes and the
// failure at 66 s is the fifth. In the scenario with two running attempts, the third reservation
// finds the address at 2 and is refused there, address b is refused because of user u, and the
// success at 1 s clears both a and u.
const Scenario kScenarios[] = {
    {"five failures lock the address until 300 s after the first",
     5, 60, 300,
     {{0, Step::Fail, "10.0.0.1", {}}, {10, Step::Fail, "10.0.0.1", {}}, {20, Step::Fail, "10.0.0.1", {}},
      {30, Step::Fail, "10.0.0.1", {}}, {35, Step::Check, "10.0.0.1", {}, true}, {40, Step::Fail, "10.0.0.1", {}},
      {41, Step::Check, "10.0.0.1", {}, false}, {299, Step::Check, "10.0.0.1", {}, false},
      {299, Step::Check, "10.0.0.2", {}, true}, {300, Step::Check, "10.0.0.1", {}, true}}},
    {"a success clears the record",
     5, 60, 300,
     {{0, Step::Fail, "a", {}}, {1, Step::Fail, "a", {}}, {2, Step::Fail, "a", {}}, {3, Step::Fail, "a", {}},
      {4, Step::Succeed, "a", {}}, {5, Step::Fail, "a", {}}, {6, Step::Fail, "a", {}}, {7, Step::Fail, "a", {}},
      {8, Step::Fail, "a", {}}, {9, Step::Check, "a", {}, true}}},
    {"failures further apart than the window never lock",
     5, 60, 300,
     {{0, Step::Fail, "a", {}}, {10, Step::Fail, "a", {}}, {20, Step::Fail, "a", {}}, {30, Step::Fail, "a", {}},
      {61, Step::Check, "a", {}, true}, {61, Step::Fail, "a", {}}, {62, Step::Fail, "a", {}},
      {63, Step::Fail, "a", {}}, {64, Step::Fail, "a", {}}, {65, Step::Check, "a", {}, true},
      {66, Step::Fail, "a", {}}, {67, Step::Check, "a", {}, false}}},
    {"a user name fails from many addresses and is locked from any address",
     5, 60, 300,
     {{0, Step::Fail, "1.1.1.1", "alice"}, {1, Step::Fail, "1.1.1.2", "alice"}, {2, Step::Fail, "1.1.1.3", "alice"},
      {3, Step::Fail, "1.1.1.4", "alice"}, {4, Step::Fail, "1.1.1.5", "alice"},
      {5, Step::Check, "9.9.9.9", "alice", false}, {5, Step::Check, "1.1.1.1", "bob", true},
      {5, Step::Check, "1.1.1.1", {}, true}}},
    {"IPv4 and IPv4-mapped IPv6 are distinct keys",
     1, 60, 300,
     {{0, Step::Fail, "192.0.2.1", {}}, {1, Step::Check, "192.0.2.1", {}, false},
      {1, Step::Check, "::ffff:192.0.2.1", {}, true}}},
    {"the empty user name is a key of its own",
     1, 60, 300,
     {{0, Step::Fail, "a", ""}, {1, Step::Check, "b", "", false}, {1, Step::Check, "b", {}, true}}},
    {"an attempt counts from its start: the third of two allowed is refused while two are running",
     2, 60, 300,
     {{0, Step::Reserve, "a", "u", true}, {0, Step::Reserve, "a", "u", true}, {0, Step::Reserve, "a", "u", false},
      {0, Step::Reserve, "b", "u", false}, {1, Step::Succeed, "a", "u"}, {1, Step::Reserve, "a", "u", true}}},
    {"reserved failures lock like recorded ones, and the lockout runs from the first",
     2, 60, 300,
     {{0, Step::Reserve, "a", {}, true}, {10, Step::Reserve, "a", {}, true}, {11, Step::Check, "a", {}, false},
      {299, Step::Reserve, "a", {}, false}, {300, Step::Reserve, "a", {}, true}}},
    {"a refused user name gives the address its count back; a release takes an attempt back",
     1, 60, 300,
     {{0, Step::Fail, "x", "u"}, {1, Step::Reserve, "y", "u", false}, {1, Step::Reserve, "y", {}, true},
      {2, Step::Release, "y", {}}, {2, Step::Reserve, "y", {}, true}, {3, Step::Reserve, "y", {}, false}}},
    {"max_attempts 0: any record locks, no record passes",
     0, 60, 300,
     {{0, Step::Check, "a", {}, true}, {0, Step::Fail, "a", {}}, {0, Step::Check, "a", {}, false},
      {299, Step::Check, "a", {}, false}, {300, Step::Check, "a", {}, true}}},
};

TEST(RateLimiter, Scenarios) {
    for (const auto& sc : kScenarios) {
        // A new clock and limiter for each scenario, so that keys such as "a" can be reused
        // without carrying records over.
        time::ManualClock clock;
        RateLimiter limiter(sc.max_attempts, sc.window, sc.lockout, clock);
        int now = 0;
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& s = sc.steps[i];
            // Turns absolute times into steps: going from 41 to 299 advances 258 s, and steps at
            // the same second advance nothing.
            clock.advance(std::chrono::seconds(s.at - now));
            now = s.at;
            std::optional<std::string_view> user;
            // The view points into the scenario table, which outlives the call.
            if (s.user) user = *s.user;
            switch (s.what) {
                case Step::Check:
                    EXPECT_EQ(limiter.check(s.ip, user), s.passes) << sc.name << ", step " << i << " at " << s.at;
                    break;
                case Step::Reserve:
                    EXPECT_EQ(limiter.reserve(s.ip, user), s.passes) << sc.name << ", step " << i << " at " << s.at;
                    break;
                case Step::Release: limiter.release(s.ip, user); break;
                case Step::Fail: limiter.record(s.ip, user, false); break;
                case Step::Succeed: limiter.record(s.ip, user, true); break;
            }
        }
    }
}

TEST(RateLimiter, RefusalsAreLoggedPerKey) {
    time::ManualClock clock;
    RateLimiter limiter(1, 60, 300, clock);
    // With a limit of 1, this single failure locks both the address and alice.
    limiter.record("1.1.1.1", "alice", false);

    log::Capture cap;
    // The new address has no record, so the refusal comes from alice's. That gives two events: the
    // general one for the key, then the one that names the user.
    EXPECT_FALSE(limiter.check("2.2.2.2", "alice"));
    auto events = cap.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rendered(), "rate limit exceeded, rejecting authentication key=alice");
    EXPECT_EQ(events[1].rendered(), "rate limit exceeded for username, rejecting authentication username=alice");
    for (const auto& e : events) {
        EXPECT_EQ(e.level, log::Level::Warn);
        EXPECT_EQ(e.target, kTarget);
    }

    // A refused address ends the check before the user name is looked at.
    cap.clear();
    EXPECT_FALSE(limiter.check("1.1.1.1", "bob"));
    events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rendered(), "rate limit exceeded, rejecting authentication key=1.1.1.1");
}

TEST(RateLimiter, CheckDeletesFinishedRecordsButNeverAddsOne) {
    time::ManualClock clock;
    RateLimiter limiter(5, 60, 300, clock);
    EXPECT_TRUE(limiter.check("a", "u"));
    EXPECT_EQ(limiter.ip_entries() + limiter.user_entries(), 0u);
    limiter.record("a", "u", false);
    EXPECT_EQ(limiter.ip_entries(), 1u);
    EXPECT_EQ(limiter.user_entries(), 1u);
    // Exactly the window length is enough, because expiry is tested with >=.
    clock.advance(60s);
    // Both records are removed by this lookup itself; a sweep runs only when a failure brings in a
    // new key.
    EXPECT_TRUE(limiter.check("a", "u"));
    EXPECT_EQ(limiter.ip_entries() + limiter.user_entries(), 0u);
}

TEST(RateLimiter, ExpiredRecordsOfVanishedKeysAreSwept) {
    time::ManualClock clock;
    RateLimiter limiter(5, 60, 300, clock);
    // One failure each for 100 addresses and 100 names; the victim below makes 101.
    for (int i = 0; i < 100; ++i) limiter.record("10.0.0." + std::to_string(i), "user" + std::to_string(i), false);
    for (int i = 0; i < 5; ++i) limiter.record("10.9.9.9", "victim", false);  // locked for 300 s
    EXPECT_EQ(limiter.user_entries(), 101u);

    // By 61 s the single failures are past their 60 s window, and the sweep interval, the smaller
    // of 60 and 300 s, has passed too. The victim is at its limit and so is kept for 300 s.
    clock.advance(61s);
    limiter.record("10.1.1.1", "newcomer", false);  // a new key after a window: sweep
    // The locked key and the newcomer remain. The newcomer is new to both tables, so each one is
    // swept.
    EXPECT_EQ(limiter.ip_entries(), 2u);
    EXPECT_EQ(limiter.user_entries(), 2u);
    EXPECT_FALSE(limiter.check("10.2.2.2", "victim"));  // the lockout survived the sweep
}

TEST(RateLimiter, FullTablesEvictTheOldestWindowFirst) {
    time::ManualClock clock;
    // An hour for window and lockout keeps records from expiring during the few seconds of this
    // test, so they can disappear only by eviction.
    RateLimiter limiter(2, 3600, 3600, clock, /*max_entries=*/3);
    limiter.record("ip", "old", false);
    clock.advance(1s);
    limiter.record("ip", "middle", false);
    clock.advance(1s);
    limiter.record("ip", "young", false);
    clock.advance(1s);
    limiter.record("ip", "old", false);  // a second failure keeps its window start: still the oldest
    // The fourth name finds three records and pushes out "old", whose window began at 0 s, leaving
    // middle, young and invented-1.
    limiter.record("ip2", "invented-1", false);
    EXPECT_EQ(limiter.user_entries(), 3u);
    EXPECT_TRUE(limiter.check("ip3", "old"));  // evicted: its lockout is forgotten
    limiter.record("ip2", "middle", false);
    EXPECT_FALSE(limiter.check("ip3", "middle"));  // still there, now locked

    // invented-0 evicts "middle", which now has the oldest start. invented-1 is already present
    // and only gains a failure; from then on each new name pushes out the oldest of the three.
    for (int i = 0; i < 1000; ++i) limiter.record("ip2", "invented-" + std::to_string(i), false);
    EXPECT_EQ(limiter.user_entries(), 3u);
    // Only ip and ip2 were recorded; ip3 was merely checked, which adds no record.
    EXPECT_EQ(limiter.ip_entries(), 2u);
}

}  // namespace
}  // namespace quenlo::broker::auth::rate_limit
