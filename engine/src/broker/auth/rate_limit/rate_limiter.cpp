/*
 * Counts login failures in two tables, one keyed by address text and one by user name, and refuses
 * keys that have reached the limit. A login goes through the address table first and then, if it
 * names a user, through the user table. The decision and the count of a reservation share one lock
 * hold, while the verdict arrives later through record() or release(). A record and its node in
 * the start-order list are created and removed together, joined by the record's age iterator.
 */
#include "broker/auth/rate_limit/rate_limiter.hpp"

#include <algorithm>
#include <limits>

#include "broker/auth/rate_limit/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth::rate_limit {
namespace {

// Clamps rather than overflows: signed 64-bit nanoseconds reach 9,223,372,036 whole seconds, about
// 292 years, and a larger setting becomes that value.
std::chrono::nanoseconds from_secs(std::uint64_t secs) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

// Later minus earlier, never negative.
std::chrono::nanoseconds since(time::MonoTime start, time::MonoTime now) {
    return now > start ? now - start : std::chrono::nanoseconds::zero();
}

}  // namespace

// A max_entries of 0 is raised to 1, since the eviction loop would otherwise take the front of an
// empty list. The clock is kept by reference and must outlive the limiter.
RateLimiter::RateLimiter(std::uint32_t max_attempts, std::uint64_t window_secs, std::uint64_t lockout_secs,
                         const time::Clock& clock, std::size_t max_entries)
    : window_(from_secs(window_secs)),
      lockout_(from_secs(lockout_secs)),
      max_attempts_(max_attempts),
      clock_(clock),
      max_entries_(std::max<std::size_t>(max_entries, 1)) {}

bool RateLimiter::check(std::string_view ip, std::optional<std::string_view> username) {
    if (check_key(ip_attempts_, ip, Count::No) == Verdict::Refused) return false;
    if (!username) return true;
    if (check_key(user_attempts_, *username, Count::No) == Verdict::Pass) return true;
    QLOG_WARN(kTarget, "rate limit exceeded for username, rejecting authentication",
              {{"username", std::string(*username)}});
    return false;
}

bool RateLimiter::reserve(std::string_view ip, std::optional<std::string_view> username) {
    // The address is counted before the user name has been decided, because its lock is released
    // in between; a refused user name therefore has to undo this count.
    if (check_key(ip_attempts_, ip, Count::Yes) == Verdict::Refused) return false;
    if (!username) return true;
    if (check_key(user_attempts_, *username, Count::Yes) == Verdict::Pass) return true;
    // The attempt does not go ahead: the address gets its count back.
    release_key(ip_attempts_, ip);
    QLOG_WARN(kTarget, "rate limit exceeded for username, rejecting authentication",
              {{"username", std::string(*username)}});
    return false;
}

void RateLimiter::release(std::string_view ip, std::optional<std::string_view> username) {
    release_key(ip_attempts_, ip);
    if (username) release_key(user_attempts_, *username);
}

void RateLimiter::record(std::string_view ip, std::optional<std::string_view> username, bool success) {
    record_key(ip_attempts_, ip, success);
    if (username) record_key(user_attempts_, *username, success);
}

std::size_t RateLimiter::ip_entries() const {
    std::lock_guard lock(ip_attempts_.mutex);
    return ip_attempts_.records.size();
}

std::size_t RateLimiter::user_entries() const {
    std::lock_guard lock(user_attempts_.mutex);
    return user_attempts_.records.size();
}

bool RateLimiter::expired(const Record& r, time::MonoTime now) const {
    // Both spans run from window_start. With 5 / 60 s / 300 s, four failures starting at 0 s
    // expire at 60 s, but a fifth at 40 s moves the expiry to 300 s.
    return since(r.window_start, now) >= (r.count >= max_attempts_ ? lockout_ : window_);
}

void RateLimiter::erase(Table& table, std::unordered_map<std::string, Record>::iterator it) {
    // The list node goes first, while the record that holds its iterator still exists.
    table.by_start.erase(it->second.age);
    table.records.erase(it);
}

RateLimiter::Verdict RateLimiter::check_key(Table& table, std::string_view key, Count count) {
    {
        std::lock_guard lock(table.mutex);
        const time::MonoTime now = clock_.mono();
        auto it = table.records.find(std::string(key));
        if (it != table.records.end() && expired(it->second, now)) {
            erase(table, it);
            it = table.records.end();
        }
        // A key without a record passes even when max_attempts is 0. Counting under the same lock
        // as this test keeps two parallel reservations from both taking the last free count.
        if (it == table.records.end() || it->second.count < max_attempts_) {
            if (count == Count::Yes) count_failure(table, key, now);
            return Verdict::Pass;
        }
    }
    // Logged after the lock is released, so writing the event does not hold up other logins.
    QLOG_WARN(kTarget, "rate limit exceeded, rejecting authentication", {{"key", std::string(key)}});
    return Verdict::Refused;
}

void RateLimiter::sweep(Table& table, time::MonoTime now) {
    for (auto it = table.records.begin(); it != table.records.end();) {
        if (expired(it->second, now)) {
            table.by_start.erase(it->second.age);
            // Continues from the iterator that erase returns, since the erased one may not be
            // advanced.
            it = table.records.erase(it);
        } else {
            ++it;
        }
    }
    table.last_sweep = now;
}

void RateLimiter::record_key(Table& table, std::string_view key, bool success) {
    std::lock_guard lock(table.mutex);
    // Read under the lock so that start times enter `by_start` in order.
    const time::MonoTime now = clock_.mono();
    if (success) {
        if (auto it = table.records.find(std::string(key)); it != table.records.end()) erase(table, it);
        return;
    }
    count_failure(table, key, now);
}

void RateLimiter::release_key(Table& table, std::string_view key) {
    std::lock_guard lock(table.mutex);
    auto it = table.records.find(std::string(key));
    // The record may be gone already, cleared by a success or evicted; then there is nothing to
    // take back.
    if (it == table.records.end()) return;
    if (it->second.count > 1) {
        --it->second.count;
    } else {
        erase(table, it);
    }
}

void RateLimiter::count_failure(Table& table, std::string_view key, time::MonoTime now) {
    auto it = table.records.find(std::string(key));
    if (it == table.records.end()) {
        // The floor of one second keeps a zero window or lockout from causing a full walk of the
        // table for every new key.
        const auto sweep_every = std::max<std::chrono::nanoseconds>(std::min(window_, lockout_), std::chrono::seconds(1));
        if (since(table.last_sweep, now) >= sweep_every) sweep(table, now);
        while (table.records.size() >= max_entries_) erase(table, table.records.find(table.by_start.front()));
        table.by_start.emplace_back(key);
        // The count starts at 0 because either branch below brings it to 1.
        it = table.records.emplace(std::string(key), Record{now, 0, std::prev(table.by_start.end())}).first;
    }
    Record& r = it->second;
    if (since(r.window_start, now) < window_) {
        // Stops at the maximum, as wrapping to 0 would unlock the key.
        if (r.count < std::numeric_limits<std::uint32_t>::max()) ++r.count;
    } else {
        r.count = 1;
        r.window_start = now;
        // A restarted window is the youngest: keep the start order sorted.
        table.by_start.splice(table.by_start.end(), table.by_start, r.age);
    }
}

}  // namespace quenlo::broker::auth::rate_limit
