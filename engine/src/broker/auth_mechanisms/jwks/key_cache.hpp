#pragma once
// JwksKeyCache: the keys most recently fetched for every issuer whose keys
// are published at an https address, a refresh task that keeps them fresh,
// and a circuit breaker per issuer that pauses a failing endpoint.
//
//   cache.add_source(issuer, jwks_settings);   // while the provider is built
//   co_await cache.initial_fetch();            // each source once, in order; failures only logged
//   co_await cache.start_refresh_task();       // spawned on the calling task's runtime
//   cache.get_key(issuer, kid, "RS256");       // lookups read memory only
//
// Refresh: one tick every min(refresh interval) (3600 s without sources, at
// least 1 s); the first tick is immediate. A tick walks the sources in order:
// a key set younger than its source's refresh interval is left alone; an
// open breaker is skipped until more than 60 s have passed since its last
// failure, then one half-open attempt is made. Three consecutive failures
// open the breaker; a success closes it. A failed refresh keeps the previous
// keys until they expire (fetch time + cache lifetime); expired sets answer
// no lookup but stay until replaced.
//
// The task ends when the cache is destroyed (with its provider). Fetches run
// only in that task and in initial_fetch, never in a connection task.
//
// Thread safety: lookups may run on any thread at once. The key-set map has a
// reader/writer mutex and the health map a mutex, each held only for a map
// access, never across a fetch.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/auth_mechanisms/jwks/jwk_set.hpp"
#include "broker/auth_mechanisms/jwks/jwks_error.hpp"
#include "broker/config/jwt_config.hpp"
#include "runtime/shutdown_signal.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {

struct JwksSource {
    std::string uri;
    std::string issuer;  // the key of both maps
    std::chrono::seconds refresh_interval{3600};
    std::chrono::seconds cache_ttl{86400};
};

struct JwksKeySet {
    std::vector<JwksKey> keys;
    time::MonoTime fetched_at{};
    time::MonoTime expires_at{};
};

enum class BreakerState : std::uint8_t { Closed, Open, HalfOpen };

struct JwksFetchHealth {
    std::uint32_t consecutive_failures = 0;
    std::optional<time::MonoTime> last_failure;
    BreakerState state = BreakerState::Closed;

    bool operator==(const JwksFetchHealth&) const = default;
};

using FetchResult = std::expected<std::vector<JwksKey>, JwksFetchError>;

class JwksKeyCache {
public:
    // How a source is fetched; tests replace the HTTPS fetch.
    using Fetcher = std::function<boost::asio::awaitable<FetchResult>(const JwksSource&)>;

    static constexpr std::uint32_t kFailuresToOpen = 3;
    static constexpr std::chrono::seconds kBreakerCooldown{60};

    // The default fetcher is the HTTPS fetch with its 10 s limit.
    explicit JwksKeyCache(const time::Clock& clock = time::system_clock(), Fetcher fetcher = {});
    // Stops the refresh task.
    ~JwksKeyCache();
    JwksKeyCache(const JwksKeyCache&) = delete;
    JwksKeyCache& operator=(const JwksKeyCache&) = delete;

    void add_source(std::string issuer, const config::JwtJwksKeySource& source);
    const std::vector<JwksSource>& sources() const { return sources_; }

    boost::asio::awaitable<void> initial_fetch();
    boost::asio::awaitable<void> start_refresh_task();
    // The work of one tick (the refresh task's loop body).
    boost::asio::awaitable<void> refresh_pass();
    std::chrono::seconds tick_period() const;

    // The first key of the issuer's unexpired set with exactly this kid and alg.
    std::optional<JwksKey> get_key(std::string_view issuer, std::string_view kid, std::string_view alg) const;
    // All keys of the issuer's unexpired set; none when it holds no keys.
    std::optional<std::vector<JwksKey>> get_keys(std::string_view issuer) const;

    JwksFetchHealth health(std::string_view issuer) const;

    struct Shared;

private:
    std::vector<JwksSource> sources_;
    std::shared_ptr<Shared> shared_;
    runtime::ShutdownSignal stop_;
};

}  // namespace quenlo::broker::auth_mechanisms::jwks
