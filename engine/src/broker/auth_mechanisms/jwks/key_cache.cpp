/*
 * Fetches key sets, stores them per issuer with an expiry instant, and answers lookups from that
 * store. The maps, clock and fetcher live in one Shared object, owned jointly by the cache and its
 * refresh task, so the task can finish a pass after the cache is gone. A pass asks for each source
 * whether its set is fresh, then whether the breaker allows a fetch, and stores and records the
 * outcome. Sources must be added before the refresh task starts, because it works on its own copy
 * of the list.
 */
#include "broker/auth_mechanisms/jwks/key_cache.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "broker/auth_mechanisms/jwks/https_fetch.hpp"
#include "broker/auth_mechanisms/jwks/log_target.hpp"
#include "log/log.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {

namespace asio = boost::asio;

namespace {
// Beyond this a lifetime is "for ever"; it keeps the instant arithmetic in range.
constexpr std::chrono::seconds kLongestLifetime{std::chrono::hours(24 * 365 * 100)};
}  // namespace

// Holds the clock by reference, so the clock must outlive the cache and also a refresh task still
// finishing its last pass. No method takes both mutexes, so there is no lock order to keep.
struct JwksKeyCache::Shared {
    const time::Clock& clock;
    Fetcher fetcher;

    mutable std::shared_mutex keys_mutex;
    std::map<std::string, JwksKeySet, std::less<>> key_sets;

    mutable std::mutex health_mutex;
    std::map<std::string, JwksFetchHealth, std::less<>> health;

    Shared(const time::Clock& c, Fetcher f) : clock(c), fetcher(std::move(f)) {}

    // The set is built before the lock is taken, which keeps readers waiting only for the map
    // update. An empty key list is stored too and replaces the former keys.
    void store(const JwksSource& source, std::vector<JwksKey> keys) {
        const time::MonoTime now = clock.mono();
        JwksKeySet set{std::move(keys), now, now + std::min(source.cache_ttl, kLongestLifetime)};
        std::unique_lock lock(keys_mutex);
        key_sets.insert_or_assign(source.issuer, std::move(set));
    }

    bool fresh(const JwksSource& source) const {
        std::shared_lock lock(keys_mutex);
        auto it = key_sets.find(source.issuer);
        // Strictly younger: with an interval of 600 s a set aged 599 s is left alone and one aged
        // 600 s is due.
        return it != key_sets.end() && clock.mono() - it->second.fetched_at < source.refresh_interval;
    }

    // The breaker's decision before a fetch; may move open to half-open.
    bool may_fetch(const JwksSource& source) {
        std::lock_guard lock(health_mutex);
        // Creates a closed, zero-failure entry the first time an issuer is seen.
        JwksFetchHealth& h = health[source.issuer];
        if (h.state != BreakerState::Open) return true;
        // The cooldown must be exceeded, so at exactly 60 s the fetch is still refused.
        if (!h.last_failure || clock.mono() - *h.last_failure <= kBreakerCooldown) return false;
        h.state = BreakerState::HalfOpen;
        return true;
    }

    // Every fetch let through by may_fetch is reported here, which moves a half-open breaker on to
    // closed or open. Success leaves last_failure in place.
    void record(const JwksSource& source, bool success) {
        std::lock_guard lock(health_mutex);
        JwksFetchHealth& h = health[source.issuer];
        if (success) {
            h.consecutive_failures = 0;
            h.state = BreakerState::Closed;
            return;
        }
        // Stops at the maximum, so an endless run of failures cannot wrap back to 0.
        if (h.consecutive_failures < UINT32_MAX) ++h.consecutive_failures;
        h.last_failure = clock.mono();
        if (h.consecutive_failures >= kFailuresToOpen || h.state == BreakerState::HalfOpen) h.state = BreakerState::Open;
    }

    // The caller must hold keys_mutex and keep it while using the pointer, because a store may
    // replace the set as soon as the lock is released. A set is already dead at the expiry instant
    // itself.
    const JwksKeySet* live_set(std::string_view issuer) const {
        auto it = key_sets.find(issuer);
        if (it == key_sets.end() || clock.mono() >= it->second.expires_at) return nullptr;
        return &it->second;
    }
};

namespace {

// Takes sources by reference, so the caller must keep the vector alive and unchanged until the
// coroutine ends. Sources are fetched one after another; a slow one delays those behind it.
asio::awaitable<void> refresh_sources(std::shared_ptr<JwksKeyCache::Shared> shared,
                                      const std::vector<JwksSource>& sources) {
    for (const JwksSource& source : sources) {
        // Freshness is asked first because may_fetch can change the breaker to half-open, which
        // should happen only when a fetch really follows.
        if (shared->fresh(source)) continue;
        if (!shared->may_fetch(source)) continue;
        FetchResult result = co_await shared->fetcher(source);
        if (result) {
            shared->store(source, std::move(*result));
            shared->record(source, true);
            QLOG_DEBUG(kTarget, "JWKS refresh successful", {{"issuer", source.issuer}});
        } else {
            // The key map is not touched on failure, so the previous set stays with its old
            // expiry.
            shared->record(source, false);
            QLOG_WARN(kTarget, "JWKS refresh failed",
                      {{"issuer", source.issuer}, {"error", result.error().to_string()}});
        }
    }
}

// Parameters are taken by value and so live in the coroutine frame; references into the cache
// could dangle once it is destroyed.
asio::awaitable<void> refresh_task(std::shared_ptr<JwksKeyCache::Shared> shared, std::vector<JwksSource> sources,
                                   std::chrono::seconds period, runtime::ShutdownSignal stop) {
    using namespace asio::experimental::awaitable_operators;
    runtime::Interval every(co_await asio::this_coro::executor, period);
    for (;;) {
        // Both waits take nothing, so racing them loses nothing.
        auto which = co_await (every.tick() || stop.wait());
        if (which.index() == 1) {
            QLOG_INFO(kTarget, "JWKS refresh task shutting down");
            co_return;
        }
        co_await refresh_sources(shared, sources);
    }
}

}  // namespace

JwksKeyCache::JwksKeyCache(const time::Clock& clock, Fetcher fetcher) {
    if (!fetcher) {
        fetcher = [](const JwksSource& source) { return fetch_jwks(source.uri); };
    }
    shared_ = std::make_shared<Shared>(clock, std::move(fetcher));
}

// Only signals the task and does not wait for it.
JwksKeyCache::~JwksKeyCache() { stop_.trigger(); }

void JwksKeyCache::add_source(std::string issuer, const config::JwtJwksKeySource& source) {
    const auto clamp = [](std::uint64_t secs) {
        // The minimum is taken while the value is still unsigned; casting first would turn a
        // setting above the signed range into a negative duration.
        return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, kLongestLifetime.count())));
    };
    // Both maps are keyed by issuer, so two sources with the same issuer would share one key set
    // and one breaker.
    sources_.push_back(JwksSource{source.uri, std::move(issuer), clamp(source.refresh_interval_secs),
                                  clamp(source.cache_ttl_secs)});
}

std::chrono::seconds JwksKeyCache::tick_period() const {
    if (sources_.empty()) return std::chrono::seconds(3600);
    std::chrono::seconds shortest = sources_.front().refresh_interval;
    for (const auto& s : sources_) shortest = std::min(shortest, s.refresh_interval);
    // An interval of 0 would spin; once a second is the fastest pace.
    return std::max(shortest, std::chrono::seconds(1));
}

// Neither asks nor updates the breaker: a failure here does not count towards the three that open
// it.
asio::awaitable<void> JwksKeyCache::initial_fetch() {
    for (const JwksSource& source : sources_) {
        FetchResult result = co_await shared_->fetcher(source);
        if (result) {
            shared_->store(source, std::move(*result));
            QLOG_INFO(kTarget, "JWKS initial fetch successful", {{"issuer", source.issuer}});
        } else {
            QLOG_WARN(kTarget, "JWKS initial fetch failed",
                      {{"issuer", source.issuer}, {"error", result.error().to_string()}});
        }
    }
}

// Returns once the task is spawned. Call it once, as each call starts another loop.
asio::awaitable<void> JwksKeyCache::start_refresh_task() {
    runtime::spawn(co_await asio::this_coro::executor, refresh_task(shared_, sources_, tick_period(), stop_));
}

asio::awaitable<void> JwksKeyCache::refresh_pass() { co_await refresh_sources(shared_, sources_); }

// Returns a copy made under the lock, so the result stays valid when a refresh replaces the set.
std::optional<JwksKey> JwksKeyCache::get_key(std::string_view issuer, std::string_view kid,
                                             std::string_view alg) const {
    std::shared_lock lock(shared_->keys_mutex);
    const JwksKeySet* set = shared_->live_set(issuer);
    if (!set) return std::nullopt;
    for (const JwksKey& key : set->keys)
        if (key.kid == kid && key.alg == alg) return key;
    return std::nullopt;
}

std::optional<std::vector<JwksKey>> JwksKeyCache::get_keys(std::string_view issuer) const {
    std::shared_lock lock(shared_->keys_mutex);
    const JwksKeySet* set = shared_->live_set(issuer);
    if (!set || set->keys.empty()) return std::nullopt;
    return set->keys;
}

JwksFetchHealth JwksKeyCache::health(std::string_view issuer) const {
    std::lock_guard lock(shared_->health_mutex);
    auto it = shared_->health.find(issuer);
    // An issuer with no recorded health reads as closed with no failures, and asking does not
    // create an entry.
    return it == shared_->health.end() ? JwksFetchHealth{} : it->second;
}

}  // namespace quenlo::broker::auth_mechanisms::jwks
