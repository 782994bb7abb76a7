/*
 * Turns a refusal into its display text by switching over the error kind, adding the text field
 * just for the kinds that carry a detail.
 */
#include "broker/auth_mechanisms/jwt/jwt_error.hpp"

namespace quenlo::broker::auth_mechanisms::jwt {

std::string JwtError::to_string() const {
    switch (kind) {
        case Kind::InvalidFormat: return "invalid JWT format: " + text;
        case Kind::InvalidSignature: return "invalid signature";
        case Kind::TokenExpired: return "token expired";
        case Kind::TokenNotYetValid: return "token not yet valid";
        case Kind::InvalidClaim: return "invalid claim: " + text;
        case Kind::MissingClaim: return "missing required claim: " + text;
        case Kind::UnknownIssuer: return "unknown issuer: " + text;
        case Kind::KeyNotFound: return "key not found: " + text;
    }
    // Reached only when kind holds a value outside the enumerators, as each case above returns.
    return "invalid token";
}

}  // namespace quenlo::broker::auth_mechanisms::jwt
