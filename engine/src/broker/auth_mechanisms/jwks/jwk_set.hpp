#pragma once
// Reading a JSON Web Key Set (RFC 7517) into the keys the broker can use.
//
// The document is an object whose "keys" member (required, once) is an array
// of key objects. In a key object every member the broker reads must be a
// string; any of them but "kid" may also be null, meaning absent. Keys the
// broker cannot use are skipped one by one, and the rest are kept in order:
//
//   "use": "enc"                         skipped silently
//   "kty" other than "RSA" and "EC"      skipped, DEBUG "Unsupported key type in JWKS"
//   RSA without "n" or "e"               skipped silently
//   RSA with undecodable "n"/"e"         skipped, WARN "Failed to parse RSA JWK"
//   EC without "crv", "x" or "y"         skipped silently
//   EC on another curve, wrong length    skipped, WARN "Failed to parse EC JWK"
//
// A usable RSA key becomes its DER RSAPublicKey, an EC key its uncompressed
// point. Without "alg" the algorithm is ES384 for P-384, ES512 for P-521,
// ES256 for other EC keys and RS256 otherwise.
//
// Std-only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/auth_mechanisms/jwks/jwks_error.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {

struct JwksKey {
    std::string kid;  // empty when the document gave none
    std::string alg;
    std::vector<std::uint8_t> key;  // DER RSAPublicKey or 0x04 || x || y

    bool operator==(const JwksKey&) const = default;
};

// The usable keys (possibly none), or Parse for a malformed document with the
// reader's message and position.
std::expected<std::vector<JwksKey>, JwksFetchError> parse_jwks(std::string_view body);

// SEQUENCE { INTEGER modulus, INTEGER exponent } from the unsigned big-endian
// components; none when a component is empty or the encoding would need a
// length of 65536 bytes or more.
std::expected<std::vector<std::uint8_t>, std::string> rsa_public_key_der(std::span<const std::uint8_t> modulus,
                                                                         std::span<const std::uint8_t> exponent);

}  // namespace quenlo::broker::auth_mechanisms::jwks
