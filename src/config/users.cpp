#include "config/users.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "broker/auth/providers/password_hash.hpp"
#include "config/accounts.hpp"
#include "config/text.hpp"

namespace vantrel::config {
namespace {

// One byte from the kernel's cryptographic generator. getrandom blocks only
// until the pool is first seeded, and a call of a few bytes is not cut short.
std::uint8_t random_byte() {
    std::uint8_t b = 0;
    while (::getrandom(&b, 1, 0) != 1) {
        if (errno != EINTR) std::abort();  // no entropy source at all: nothing sane to hand out
    }
    return b;
}

}  // namespace

std::optional<std::string> BrokerUser::set_password(std::string_view new_password) {
    if (new_password.empty()) {
        password.clear();
        password_hash.clear();
        return std::nullopt;
    }
    if (has_outer_white_space(new_password))
        return std::string("Пароль не должен начинаться или заканчиваться пробельным символом");
    auto hashed = quenlo::broker::auth::providers::hash_password(new_password);
    if (!hashed) return hashed.error().to_string();
    password_hash = std::move(*hashed);
    password.clear();
    return std::nullopt;
}

std::vector<std::optional<std::string>> set_passwords(std::span<const PasswordJob> jobs, std::stop_token stop) {
    std::vector<std::optional<std::string>> results(jobs.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            results[i] = stop.stop_requested() ? std::string(kPasswordsStopped)
                                               : jobs[i].user->set_password(jobs[i].password);
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
    }
    return results;
}

void upsert_user(std::vector<BrokerUser>& users, BrokerUser user) {
    for (auto& existing : users) {
        if (existing.username == user.username) {
            existing = std::move(user);
            return;
        }
    }
    users.push_back(std::move(user));
}

std::string generate_key() {
    static_assert(kKeyAlphabet.size() == 57);
    // 228 = 4 * 57: bytes at or above it are drawn again, so every character
    // is equally likely.
    constexpr unsigned kLimit = 4 * kKeyAlphabet.size();
    std::string key = "kvh_";
    while (key.size() < 28) {
        const std::uint8_t b = random_byte();
        if (b < kLimit) key += kKeyAlphabet[b % kKeyAlphabet.size()];
    }
    return key;
}

}  // namespace vantrel::config
