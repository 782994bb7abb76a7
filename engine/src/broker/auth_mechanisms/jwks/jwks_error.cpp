/*
 * Turns a fetch error into display text: a fixed prefix chosen by kind, followed by text, except
 * for Timeout, which ignores text.
 */
#include "broker/auth_mechanisms/jwks/jwks_error.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {

std::string JwksFetchError::to_string() const {
    switch (kind) {
        case Kind::InvalidUri: return "invalid URI: " + text;
        case Kind::ConnectionFailed: return "connection failed: " + text;
        case Kind::Tls: return "TLS error: " + text;
        case Kind::Timeout: return "request timeout";
        case Kind::Http: return "HTTP error: " + text;
        case Kind::Parse: return "parse error: " + text;
        case Kind::UnsupportedCurve: return "unsupported curve: " + text;
    }
    // Reached only if kind holds a value outside the enumerators, since each of them returns
    // above.
    return "JWKS fetch failed";
}

}  // namespace quenlo::broker::auth_mechanisms::jwks
