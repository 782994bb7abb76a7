#pragma once
// Why a token was refused. The display text is what the client reads in the
// Reason String of the refusal, so it is fixed wording:
//
//   InvalidFormat("expected 3 parts")  "invalid JWT format: expected 3 parts"
//   InvalidSignature                   "invalid signature"
//   TokenExpired                       "token expired"
//   TokenNotYetValid                   "token not yet valid"
//   InvalidClaim("audience mismatch")  "invalid claim: audience mismatch"
//   MissingClaim("exp")                "missing required claim: exp"
//   UnknownIssuer("https://x")         "unknown issuer: https://x"     (federated only)
//   KeyNotFound("k1")                  "key not found: k1"             (federated only)
//
// Std-only.

#include <cstdint>
#include <string>

namespace quenlo::broker::auth_mechanisms::jwt {

struct JwtError {
    enum class Kind : std::uint8_t {
        InvalidFormat,
        InvalidSignature,
        TokenExpired,
        TokenNotYetValid,
        InvalidClaim,
        MissingClaim,
        UnknownIssuer,
        KeyNotFound,
    };
    Kind kind = Kind::InvalidFormat;
    std::string text;  // the placeholder of the kinds that have one

    static JwtError invalid_format(std::string t) { return {Kind::InvalidFormat, std::move(t)}; }
    static JwtError invalid_signature() { return {Kind::InvalidSignature, {}}; }
    static JwtError invalid_claim(std::string t) { return {Kind::InvalidClaim, std::move(t)}; }
    static JwtError missing_claim(std::string t) { return {Kind::MissingClaim, std::move(t)}; }

    std::string to_string() const;
    bool operator==(const JwtError&) const = default;
};

}  // namespace quenlo::broker::auth_mechanisms::jwt
