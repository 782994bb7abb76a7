#pragma once
// Account operations on the settings' `users` list: adding or replacing an
// account, and making device keys. `BrokerUser::set_password` is declared with
// the record (settings.hpp) and defined here. The users file lives in
// users_file.hpp.
//
//   BrokerUser dev{.username = "dev-7"};
//   const std::string key = generate_key();       // "kvh_" + 24 characters
//   if (auto err = dev.set_password(key)) { /* *err */ }
//   upsert_user(settings.users, std::move(dev));

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace vantrel::config {

// Replaces the first account whose name equals `user`'s byte for byte (in its
// place, every field from `user`), or appends `user`.
void upsert_user(std::vector<BrokerUser>& users, BrokerUser user);

// One password to set on one account (set_password's rules).
struct PasswordJob {
    BrokerUser* user;
    std::string_view password;
};

// Runs set_password for every job, the Argon2 work (tens of milliseconds
// each) spread over every core; the jobs must name distinct accounts. The
// result holds, job by job, set_password's error or none. Once `stop` is
// requested, jobs not yet begun are left undone, their account unchanged,
// with kPasswordsStopped as their error.
std::vector<std::optional<std::string>> set_passwords(std::span<const PasswordJob> jobs, std::stop_token stop = {});

inline constexpr std::string_view kPasswordsStopped = "Хэширование паролей прервано: демон останавливается";

// A new device key: "kvh_" and 24 characters drawn uniformly from
// "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789" (no I, O, l, 0,
// 1) with the operating system's random source. Also the daemon's control
// token.
std::string generate_key();

inline constexpr std::string_view kKeyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

}  // namespace vantrel::config
