#pragma once
// Test helper: compact tokens signed at test time. HS256 tags come from
// HMAC-SHA-256 with the given secret; RS256 and ES256 signatures from the
// `openssl` command with the shared test keys.
//
//   std::string t = sign_hs256(R"({"alg":"HS256"})", claims_json, "secret");
//   std::string r = sign_with(Signer::Rs256, R"({"alg":"RS256","kid":"k1"})", claims_json);
//
// Header-only (tests only).

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "crypto/digest.hpp"
#include "crypto/testing/openssl_cli.hpp"
#include "encoding/base64.hpp"

namespace quenlo::broker::auth_mechanisms::jwt::testing {

inline std::string signing_input(std::string_view header_json, std::string_view claims_json) {
    return encoding::base64url_encode(header_json) + "." + encoding::base64url_encode(claims_json);
}

inline std::string sign_hs256(std::string_view header_json, std::string_view claims_json, std::string_view secret) {
    const std::string input = signing_input(header_json, claims_json);
    const auto tag = crypto::hmac_sha256(crypto::bytes_of(secret), crypto::bytes_of(input));
    return input + "." + encoding::base64url_encode(tag);
}

enum class Signer { Rs256, Es256 };

inline std::string sign_with(Signer signer, std::string_view header_json, std::string_view claims_json) {
    const auto& keys = crypto::testing::OpensslKeys::shared();
    const std::string input = signing_input(header_json, claims_json);
    const auto sig = signer == Signer::Rs256 ? keys.rsa_sign(input) : keys.ec_sign(input);
    return input + "." + encoding::base64url_encode(sig);
}

// {"sub":..,"exp":..} and friends; `extra` is spliced in verbatim (",\"iss\":\"x\"").
inline std::string claims(std::string_view sub, std::uint64_t exp, std::string_view extra = {}) {
    return fmt::format(R"({{"sub":"{}","exp":{}{}}})", sub, exp, extra);
}

}  // namespace quenlo::broker::auth_mechanisms::jwt::testing
