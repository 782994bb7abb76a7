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

#include <string>
#include <vector>

#include "config/settings.hpp"

namespace vantrel::config {

// Replaces the first account whose name equals `user`'s byte for byte (in its
// place, every field from `user`), or appends `user`.
void upsert_user(std::vector<BrokerUser>& users, BrokerUser user);

// A new device key: "kvh_" and 24 characters drawn uniformly from
// "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789" (no I, O, l, 0,
// 1) with the operating system's random source. Also the daemon's control
// token.
std::string generate_key();

inline constexpr std::string_view kKeyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

}  // namespace vantrel::config
