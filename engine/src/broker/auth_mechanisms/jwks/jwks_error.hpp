#pragma once
// Why fetching one issuer's key set failed.
//
//   InvalidUri("JWKS URI must use HTTPS")   "invalid URI: JWKS URI must use HTTPS"
//   ConnectionFailed("client error (...)")  "connection failed: client error (...)"
//   Timeout                                 "request timeout"
//   Http("HTTP 404 Not Found")              "HTTP error: HTTP 404 Not Found"
//   Parse("missing field `keys` at ...")    "parse error: missing field `keys` at ..."
//   UnsupportedCurve("P-192")               "unsupported curve: P-192"
//
// A failing TLS handshake is reported as ConnectionFailed; the Tls kind is
// kept for completeness of the display texts.
//
// Std-only.

#include <cstdint>
#include <string>

namespace quenlo::broker::auth_mechanisms::jwks {

struct JwksFetchError {
    enum class Kind : std::uint8_t { InvalidUri, ConnectionFailed, Tls, Timeout, Http, Parse, UnsupportedCurve };
    Kind kind = Kind::Parse;
    std::string text;

    static JwksFetchError parse(std::string t) { return {Kind::Parse, std::move(t)}; }

    std::string to_string() const;
    bool operator==(const JwksFetchError&) const = default;
};

}  // namespace quenlo::broker::auth_mechanisms::jwks
