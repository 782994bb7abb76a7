#pragma once
// One key that verifies token signatures, and the check itself. The
// algorithm is the key's, never the token header's: a token cannot pick a
// weaker algorithm than the one configured.
//
//   HS256  the HMAC secret; the 32-byte tag compared in constant time
//   RS256  DER RSAPublicKey (PKCS #1), 2048 to 8192 bits
//   ES256  uncompressed P-256 point (0x04, X, Y); signature r || s, 64 bytes
//
// Std-only.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "broker/config/jwt_config.hpp"

namespace quenlo::broker::auth_mechanisms::jwt {

struct JwtVerificationKey {
    config::JwtAlgorithm algorithm = config::JwtAlgorithm::HS256;
    std::vector<std::uint8_t> key;

    bool operator==(const JwtVerificationKey&) const = default;
};

// "HS256", "RS256", "ES256".
std::string_view algorithm_name(config::JwtAlgorithm algorithm);

// False for a wrong signature and for any malformed key or signature.
bool verify_jwt_signature(const JwtVerificationKey& key, std::string_view signing_input,
                          std::span<const std::uint8_t> signature);

}  // namespace quenlo::broker::auth_mechanisms::jwt
