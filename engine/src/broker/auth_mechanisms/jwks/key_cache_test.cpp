/*
 * Drives the cache with a manual clock and scripted fetch results, so expiry, refresh and breaker
 * limits are hit to the second without waiting or network. Each test scripts answers per issuer,
 * adds sources, runs the initial fetch and then alternates clock steps with single refresh passes.
 * The timed refresh task is never started; a pass runs only when a test asks for it.
 */
#include "broker/auth_mechanisms/jwks/key_cache.hpp"

#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {
namespace {

using namespace std::chrono_literals;

// The one-byte tag stands in for key material and tells which entry a lookup returned.
JwksKey key(std::string kid, std::string alg = "RS256", std::uint8_t tag = 1) {
    return {std::move(kid), std::move(alg), {tag}};
}

// Both numbers are seconds. The address is the same for every source because the scripted fetcher
// looks only at the issuer.
config::JwtJwksKeySource source(std::uint64_t refresh, std::uint64_t ttl = 86400) {
    return {"https://idp.example/keys", "fallback.der", refresh, ttl};
}

// Each issuer answers from its own script of results; the last one repeats.
struct ScriptedFetch {
    std::map<std::string, std::deque<FetchResult>> scripts;
    std::map<std::string, int> calls;

    JwksKeyCache::Fetcher fetcher() {
        // Captures this, so the ScriptedFetch must outlive the cache that holds the function.
        // Every issuer added as a source needs a non-empty script: at throws for a missing one,
        // and front needs an element.
        return [this](const JwksSource& s) -> boost::asio::awaitable<FetchResult> {
            ++calls[s.issuer];
            auto& script = scripts.at(s.issuer);
            FetchResult r = script.front();
            if (script.size() > 1) script.pop_front();
            co_return r;
        };
    }
};

// Timeout is the kind whose display text needs no detail.
FetchResult failure() { return std::unexpected(JwksFetchError{JwksFetchError::Kind::Timeout, {}}); }

// Member order matters: the cache refers to the clock and the fetch script, so it is declared
// after them and destroyed before them.
struct Fixture {
    runtime::Runtime rt{1, 1};
    time::ManualClock clock;
    ScriptedFetch fetch;
    JwksKeyCache cache{clock, fetch.fetcher()};

    void pass() { rt.block_on(cache.refresh_pass()); }
};

TEST(JwksKeyCache, LookupsMatchKidAndAlgExactlyAndStopAtExpiry) {
    Fixture f;
    // Two keys share the kid "k1" and differ in alg, and one has an empty kid, so a lookup that
    // ignored either field would return the wrong tag.
    f.fetch.scripts["a"] = {std::vector<JwksKey>{key("k1"), key("", "ES256", 2), key("k1", "ES256", 3)}};
    f.cache.add_source("a", source(3600, 100));
    f.rt.block_on(f.cache.initial_fetch());

    struct Case {
        std::string kid, alg;
        std::optional<std::uint8_t> tag;
    };
    // An empty kid is matched like any other text and is no wildcard: with ES256 it finds tag 2,
    // with RS256 nothing. Case counts in both fields.
    const Case cases[] = {
        {"k1", "RS256", 1}, {"k1", "ES256", 3}, {"", "ES256", 2}, {"K1", "RS256", {}}, {"k1", "rs256", {}},
        {"", "RS256", {}},
    };
    for (const auto& c : cases) {
        auto found = f.cache.get_key("a", c.kid, c.alg);
        EXPECT_EQ(found ? std::optional<std::uint8_t>(found->key[0]) : std::nullopt, c.tag) << c.kid << "/" << c.alg;
    }
    EXPECT_EQ(f.cache.get_keys("a")->size(), 3u);
    EXPECT_FALSE(f.cache.get_keys("other").has_value());

    // The lifetime is 100 s, so the set answers at 99 s and no longer at 100 s.
    f.clock.advance(99s);
    EXPECT_TRUE(f.cache.get_key("a", "k1", "RS256").has_value());
    f.clock.advance(1s);  // at the expiry instant
    EXPECT_FALSE(f.cache.get_key("a", "k1", "RS256").has_value());
    EXPECT_FALSE(f.cache.get_keys("a").has_value());
}

TEST(JwksKeyCache, RefreshRotatesKeysOnlyWhenTheSetIsOldEnough) {
    Fixture f;
    f.fetch.scripts["fast"] = {std::vector<JwksKey>{key("old")}, std::vector<JwksKey>{key("new")}};
    f.fetch.scripts["slow"] = {std::vector<JwksKey>{key("s1")}, std::vector<JwksKey>{key("s2")}};
    f.cache.add_source("fast", source(600));
    f.cache.add_source("slow", source(3600));
    EXPECT_EQ(f.cache.tick_period(), 600s);
    f.rt.block_on(f.cache.initial_fetch());

    f.pass();  // the immediate first tick: both sets are fresh
    EXPECT_EQ(f.fetch.calls["fast"], 1);
    // At 600 s the fast set has reached its interval and is fetched again; the slow one, at 600 of
    // 3600 s, is not.
    f.clock.advance(600s);
    f.pass();
    EXPECT_EQ(f.fetch.calls["fast"], 2);
    EXPECT_EQ(f.fetch.calls["slow"], 1);
    EXPECT_FALSE(f.cache.get_key("fast", "old", "RS256").has_value());
    EXPECT_TRUE(f.cache.get_key("fast", "new", "RS256").has_value());
    // Now at 3600 s, when the slow set comes due. The fast one is fetched again as well and
    // repeats its last answer, which restarts its age.
    f.clock.advance(3000s);
    f.pass();
    EXPECT_EQ(f.fetch.calls["slow"], 2);
    EXPECT_TRUE(f.cache.get_key("slow", "s2", "RS256").has_value());

    // A document without usable keys replaces the set with an empty one.
    f.fetch.scripts["fast"] = {std::vector<JwksKey>{}};
    f.clock.advance(600s);
    f.pass();
    EXPECT_FALSE(f.cache.get_keys("fast").has_value());
    EXPECT_FALSE(f.cache.get_key("fast", "new", "RS256").has_value());
}

TEST(JwksKeyCache, BreakerOpensAfterThreeFailuresAndProbesAfterItsCooldown) {
    Fixture f;
    f.fetch.scripts["a"] = {failure()};
    // With no set ever stored, nothing is fresh, so the breaker alone decides whether a pass
    // fetches.
    f.cache.add_source("a", source(1));
    f.rt.block_on(f.cache.initial_fetch());
    EXPECT_EQ(f.cache.health("a"), JwksFetchHealth{});  // the first fetch leaves the breaker alone

    const std::pair<int, BreakerState> expected[] = {{1, BreakerState::Closed}, {2, BreakerState::Closed},
                                                     {3, BreakerState::Open}};
    // The passes run at 0, 1 and 2 s, so the third failure is at 2 s and the clock stands at 3 s
    // after the loop.
    for (const auto& [failures, state] : expected) {
        f.pass();
        EXPECT_EQ(f.cache.health("a").consecutive_failures, static_cast<std::uint32_t>(failures));
        EXPECT_EQ(f.cache.health("a").state, state);
        f.clock.advance(1s);
    }
    // Four calls so far: the initial fetch and three passes. Unchanged counts below show that the
    // open breaker stopped the fetch itself.
    const int calls = f.fetch.calls["a"];
    f.clock.advance(58s);  // 59 s after the third failure
    f.pass();
    f.clock.advance(1s);   // exactly 60 s: still open
    f.pass();
    EXPECT_EQ(f.fetch.calls["a"], calls);

    f.clock.advance(1s);   // more than 60 s: one half-open probe, which fails
    f.pass();
    EXPECT_EQ(f.fetch.calls["a"], calls + 1);
    EXPECT_EQ(f.cache.health("a").state, BreakerState::Open);
    // The failed probe raises the count from 3 to 4 and restarts the cooldown at its own time.
    EXPECT_EQ(f.cache.health("a").consecutive_failures, 4u);

    f.fetch.scripts["a"] = {std::vector<JwksKey>{key("k")}};
    // 61 s after the failed probe, just past the new cooldown, so the next pass may fetch and
    // succeeds.
    f.clock.advance(61s);
    f.pass();
    EXPECT_EQ(f.cache.health("a").state, BreakerState::Closed);
    EXPECT_EQ(f.cache.health("a").consecutive_failures, 0u);
    EXPECT_TRUE(f.cache.get_key("a", "k", "RS256").has_value());
}

TEST(JwksKeyCache, FailedRefreshKeepsKeysUntilTheyExpire) {
    Fixture f;
    f.fetch.scripts["a"] = {std::vector<JwksKey>{key("k")}, failure()};
    // The keys are due for refresh at 600 s but live until 1000 s, which leaves 400 s to survive
    // on the old set.
    f.cache.add_source("a", source(600, 1000));
    f.rt.block_on(f.cache.initial_fetch());
    log::Capture logs;
    f.clock.advance(600s);
    f.pass();
    EXPECT_TRUE(logs.contains(log::Level::Warn, "quenlo::broker::auth_mechanisms::jwks", "JWKS refresh failed"));
    EXPECT_TRUE(f.cache.get_key("a", "k", "RS256").has_value());
    // At 1000 s the second refresh fails too. The keys vanish now because a failed refresh does
    // not extend their expiry.
    f.clock.advance(400s);
    f.pass();
    EXPECT_FALSE(f.cache.get_key("a", "k", "RS256").has_value());
}

TEST(JwksKeyCache, TickPeriodAndOutOfRangeSettings) {
    time::ManualClock clock;
    JwksKeyCache none(clock, [](const JwksSource&) -> boost::asio::awaitable<FetchResult> { co_return failure(); });
    EXPECT_EQ(none.tick_period(), 3600s);
    JwksKeyCache zero(clock, [](const JwksSource&) -> boost::asio::awaitable<FetchResult> {
        co_return std::vector<JwksKey>{key("k")};
    });
    // The lifetime is cut to 100 years of 365 days, or 3,153,600,000 s, so the keys must still
    // answer after 50 years. The zero interval is stored as it is; only the tick period is raised
    // to 1 s.
    zero.add_source("a", source(0, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(zero.tick_period(), 1s);
    runtime::Runtime rt(1, 1);
    rt.block_on(zero.initial_fetch());
    clock.advance(std::chrono::hours(24 * 365 * 50));
    EXPECT_TRUE(zero.get_key("a", "k", "RS256").has_value());  // a huge lifetime does not wrap around
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::jwks
