#pragma once
// Login brute-force protection: failed authentications are counted per client
// IP address and per user name; a key that reaches `max_attempts` failures
// within `window` is refused until `lockout` has passed since the first failure
// of that window. A success clears the key.
//
//   defaults 5 / 60 s / 300 s: failures at 0, 10, 20, 30, 40 s lock the key
//   until 300 s; four failures, a success and four failures never lock it.
//
// A login counts when it starts, not when its verification ends: reserve()
// counts the attempt as a failure before the (slow) password check, record()
// with success clears the key afterwards, and release() takes back an attempt
// that ended without a verdict. So however many attempts run at once, no more
// than `max_attempts` of one key get past reserve() within a window.
//
//   if (!limiter.reserve(ip, user)) refuse;
//   verify ... success ? limiter.record(ip, user, true) : (counted already);
//
// Bounded memory: each table holds at most `max_entries` keys. Expired records
// are swept when a new key arrives, at most once per min(window, lockout), and a full table
// evicts the key whose window started first, so a flood of failures under
// invented user names cannot grow the tables without limit.
//
// Thread safety: each table has its own mutex, held for one lookup and update
// and never together with the other.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "time/clock.hpp"

namespace quenlo::broker::auth::rate_limit {

class RateLimiter {
public:
    static constexpr std::size_t kDefaultMaxEntries = 65536;

    RateLimiter(std::uint32_t max_attempts, std::uint64_t window_secs, std::uint64_t lockout_secs,
                const time::Clock& clock = time::system_clock(), std::size_t max_entries = kDefaultMaxEntries);

    // True when the attempt may proceed. `ip` is the client's IP address text
    // (no port). May delete expired records; never adds one.
    bool check(std::string_view ip, std::optional<std::string_view> username);
    // check(), and when the attempt may proceed it is counted at once as a
    // failure of each key; a refused attempt counts nothing.
    bool reserve(std::string_view ip, std::optional<std::string_view> username);
    // Takes back a reserved attempt that ended without a verdict.
    void release(std::string_view ip, std::optional<std::string_view> username);
    void record(std::string_view ip, std::optional<std::string_view> username, bool success);

    std::size_t ip_entries() const;
    std::size_t user_entries() const;

private:
    struct Record {
        time::MonoTime window_start;
        std::uint32_t count = 0;
        std::list<std::string>::iterator age;  // position in the table's start order
    };

    // Keys and their records; `by_start` lists the keys oldest window first.
    struct Table {
        mutable std::mutex mutex;
        std::unordered_map<std::string, Record> records;
        std::list<std::string> by_start;
        time::MonoTime last_sweep{};
    };

    enum class Verdict { Pass, Refused };
    enum class Count { No, Yes };
    Verdict check_key(Table& table, std::string_view key, Count count);
    void record_key(Table& table, std::string_view key, bool success);
    void release_key(Table& table, std::string_view key);
    // Under the table's lock: one more failure of the key.
    void count_failure(Table& table, std::string_view key, time::MonoTime now);
    bool expired(const Record& r, time::MonoTime now) const;
    void sweep(Table& table, time::MonoTime now);
    void erase(Table& table, std::unordered_map<std::string, Record>::iterator it);

    std::chrono::nanoseconds window_;
    std::chrono::nanoseconds lockout_;
    std::uint32_t max_attempts_;
    const time::Clock& clock_;
    std::size_t max_entries_;
    Table ip_attempts_;
    Table user_attempts_;
};

}  // namespace quenlo::broker::auth::rate_limit
