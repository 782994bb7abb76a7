#pragma once
// One HTTPS GET of a key-set document, and the fetch of a key set.
//
// Each fetch builds its own client: HTTP/1.1 over TLS 1.2 or 1.3, the server's
// certificate chain verified against the system's trusted roots (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its
// name checked against the URI's host (DNS name or IP address). Only https
// URIs are fetched: a plain http address is refused before any connection.
//
// The whole fetch (resolve, connect, handshake, request, response head and
// body) runs under one deadline, and the body is capped, so a stalling or
// flooding endpoint costs at most `timeout` and `max_body` bytes.
//
//   auto keys = co_await fetch_jwks("https://idp.example/keys");

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "broker/auth_mechanisms/jwks/jwk_set.hpp"
#include "broker/auth_mechanisms/jwks/jwks_error.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {

struct FetchLimits {
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
    std::size_t max_body = 1024 * 1024;
};

// The body of a 200 answer as text (UTF-8 checked).
boost::asio::awaitable<std::expected<std::string, JwksFetchError>> https_get(std::string uri, FetchLimits limits = {});

// https_get, then parse_jwks.
boost::asio::awaitable<std::expected<std::vector<JwksKey>, JwksFetchError>> fetch_jwks(std::string uri,
                                                                                       FetchLimits limits = {});

}  // namespace quenlo::broker::auth_mechanisms::jwks
