#pragma once
// The compact token form and its two JSON records.
//
// A token is "header.payload.signature", each segment base64url with or
// without its "=" completion. The signing input is the header segment, ".",
// and the payload segment exactly as they stand in the token.
//
//   auto parts = split_token(bytes);          // UTF-8, three pieces, three segments decoded
//   auto header = read_jwt_header(parts->header);
//   verify(parts->signing_input, parts->signature) ... read_jwt_claims(parts->payload)
//
// Header and claims are read strictly: one JSON object and nothing but JSON
// white space around it; null means absent; a named member given twice, or
// of the wrong type (`exp` as 1.5E9, as -1 or as "1"; `aud` as an array; a
// non-string role), makes the whole record unreadable. Other members are
// ignored in the header and kept by name in `extra` of the claims (later
// value of a repeated name wins).
//
// Std-only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/auth_mechanisms/jwt/jwt_error.hpp"
#include "json/value.hpp"

namespace quenlo::broker::auth_mechanisms::jwt {

using Bytes = std::vector<std::uint8_t>;

struct JwtHeader {
    std::string alg;                 // required, any text
    std::optional<std::string> kid;  // absent or null = none

    bool operator==(const JwtHeader&) const = default;
};

struct JwtClaims {
    std::optional<std::string> sub;
    std::optional<std::string> iss;
    std::optional<std::string> aud;  // a single string only
    std::optional<std::uint64_t> exp;
    std::optional<std::uint64_t> nbf;
    std::optional<std::string> email;
    std::optional<std::vector<std::string>> roles;
    std::optional<std::vector<std::string>> groups;
    std::map<std::string, json::Value, std::less<>> extra;  // every other member

    bool operator==(const JwtClaims&) const = default;
};

// The three decoded segments of a token.
struct TokenParts {
    Bytes header;
    Bytes payload;
    Bytes signature;
    std::string signing_input;
};

// base64url with "=" completion optional; InvalidFormat("invalid base64").
std::expected<Bytes, JwtError> decode_jwt_segment(std::string_view segment);

// InvalidFormat "not UTF-8", "expected 3 parts" or "invalid base64", checked
// in that order (the segments decoded header, payload, signature).
std::expected<TokenParts, JwtError> split_token(std::span<const std::uint8_t> data);

// None when the bytes are not a readable record.
std::optional<JwtHeader> read_jwt_header(std::span<const std::uint8_t> bytes);
std::optional<JwtClaims> read_jwt_claims(std::span<const std::uint8_t> bytes);

// `exp` is required; expired when now > exp + skew; not yet valid when a
// present `nbf` > now + skew. Sums that pass 2^64-1 stay at 2^64-1, so a
// huge skew never makes a token expire or start early by wrapping around.
std::expected<void, JwtError> check_time_claims(const JwtClaims& claims, std::uint64_t now, std::uint64_t skew);

// a + b, or 2^64-1 when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace quenlo::broker::auth_mechanisms::jwt
