#pragma once
// Test support: made-up PEM sections; the loaders only look at the framing.

#include <string_view>

namespace quenlo::client::testing {

constexpr std::string_view kCertPem = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
constexpr std::string_view kKeyPem = "-----BEGIN PRIVATE KEY-----\nAwQF\n-----END PRIVATE KEY-----\n";

}  // namespace quenlo::client::testing
