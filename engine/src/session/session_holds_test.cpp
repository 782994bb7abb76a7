// One holder per client identifier: a newer claim asks the older ones to let
// go and is granted only once all of them have ended, whatever order they end
// in; the sweeps get a session only while nobody holds or claims it.

#include "session/session_holds.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::session {
namespace {

// Claims of one identifier, each recording whether it was asked to let go.
struct Claims {
    SessionHolds holds;
    std::vector<SessionHolds::Claim> made;
    std::vector<int> asked;

    void add(const std::string& id = "c1") {
        const int n = static_cast<int>(made.size());
        asked.push_back(0);
        made.push_back(holds.claim(id, [this, n] { ++asked[static_cast<std::size_t>(n)]; }));
    }
    bool granted(std::size_t n) const { return made[n].granted.is_triggered(); }
};

TEST(SessionHolds, TheFirstClaimIsGrantedAtOnceAndNobodyIsAsked) {
    Claims c;
    c.add();
    EXPECT_TRUE(c.granted(0));
    EXPECT_EQ(c.asked[0], 0);
    c.holds.release(c.made[0]);
    EXPECT_EQ(c.holds.size(), 0u);
}

TEST(SessionHolds, ANewerClaimWaitsForTheHolderItAskedToLetGo) {
    Claims c;
    c.add();
    c.add();
    EXPECT_EQ(c.asked[0], 1) << "the holder is asked to let go";
    EXPECT_FALSE(c.granted(1)) << "granted while the holder still works on the session";
    c.holds.release(c.made[0]);
    EXPECT_TRUE(c.granted(1));
    EXPECT_EQ(c.asked[1], 0);
}

TEST(SessionHolds, TheNewestOfSeveralClaimsWaitsForEveryEarlierOneWhateverOrderTheyEndIn) {
    struct Case {
        std::string name;
        std::vector<std::size_t> release_order;  // of claims 0 and 1
    };
    const std::vector<Case> cases = {
        {"holder first, then the claim that gave up", {0, 1}},
        {"the claim that gave up first, holder last", {1, 0}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Claims c;
        c.add();
        c.add();
        c.add();
        EXPECT_EQ(c.asked[0], 1) << "asked once, however many claims come";
        EXPECT_EQ(c.asked[1], 1) << "a claim still waiting is asked to give up too";
        EXPECT_FALSE(c.granted(1));
        c.holds.release(c.made[tc.release_order[0]]);
        EXPECT_FALSE(c.granted(2)) << "granted while an earlier claim had not ended";
        c.holds.release(c.made[tc.release_order[1]]);
        EXPECT_TRUE(c.granted(2));
    }
}

TEST(SessionHolds, SweepsGetOnlyASessionNobodyHoldsOrClaims) {
    Claims c;
    c.add();
    EXPECT_FALSE(c.holds.try_claim("c1")) << "taken from under its holder";
    auto other = c.holds.try_claim("c2");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->granted.is_triggered());

    c.add("c2");  // a connection comes while the sweep holds c2
    EXPECT_FALSE(c.granted(1));
    c.holds.release(*other);
    EXPECT_TRUE(c.granted(1));

    c.holds.release(c.made[0]);
    EXPECT_TRUE(c.holds.try_claim("c1")) << "free again once released";
}

TEST(SessionHolds, ASecondReleaseDoesNotEndTheNextClaim) {
    Claims c;
    c.add();
    SessionHolds::Claim first = c.made[0];
    c.holds.release(c.made[0]);
    c.add();
    c.add();
    c.holds.release(first);  // a copy of the released claim
    c.holds.release(c.made[0]);
    EXPECT_TRUE(c.granted(1));
    EXPECT_FALSE(c.granted(2)) << "the stale release ended a live claim";
}

// Connections of one identifier from many threads at once, each holding the
// session for a moment and letting go when asked or done: never two at once.
TEST(SessionHolds, ClaimsFromManyThreadsHoldTheSessionOneAtATime) {
    SessionHolds holds;
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto asked = std::make_shared<std::atomic<bool>>(false);
                auto claim = holds.claim("c1", [asked] { asked->store(true); });
                while (!claim.granted.is_triggered()) std::this_thread::yield();
                const int now = ++holding;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++granted;
                --holding;
                holds.release(claim);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(granted.load(), 8 * 200);
    EXPECT_EQ(holds.size(), 0u);
}

}  // namespace
}  // namespace quenlo::session
