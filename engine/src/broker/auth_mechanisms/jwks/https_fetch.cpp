/*
 * Fetches a document over HTTPS as a chain of coroutine steps that stops at the first failure and
 * hands it back as a JwksFetchError. The URI is first split into a Target, then get resolves,
 * connects, handshakes, sends the request and reads the answer. One absolute deadline, taken
 * before name resolution, bounds all of these steps. The TLS context and the stream live in the
 * coroutine frame of get, so no connection or session is shared between fetches.
 */
#include "broker/auth_mechanisms/jwks/https_fetch.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "broker/config/utf8.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// With as_tuple an operation yields its error code as part of the result instead of throwing,
// which is what lets each step test ec in its own if statement.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using BodyResult = std::expected<std::string, JwksFetchError>;

std::unexpected<JwksFetchError> failure(JwksFetchError::Kind kind, std::string text) {
    return std::unexpected(JwksFetchError{kind, std::move(text)});
}

struct Target {
    std::string host;       // name or IP address (IPv6 without brackets)
    std::string port;
    std::string host_header;
    std::string path;       // path and query
    bool host_is_ip = false;
};

std::expected<Target, JwksFetchError> parse_target(std::string_view uri) {
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) return failure(JwksFetchError::Kind::InvalidUri, parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    std::string scheme(u.scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https") return failure(JwksFetchError::Kind::InvalidUri, "JWKS URI must use HTTPS");

    Target t;
    t.host = std::string(u.host_address());
    if (t.host.empty()) return failure(JwksFetchError::Kind::InvalidUri, "empty host");
    t.port = u.has_port() ? std::string(u.port()) : "443";
    t.host_header = std::string(u.encoded_host_and_port());
    t.path = std::string(u.encoded_target());
    if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
    boost::system::error_code ec;
    // The parsed address is dropped; only whether parsing succeeds matters, as it selects the kind
    // of certificate check in get.
    asio::ip::make_address(t.host, ec);
    t.host_is_ip = !ec;
    return t;
}

// The error of one step: past the deadline it is the timeout, whatever code
// the interrupted operation reported.
std::unexpected<JwksFetchError> step_failure(const boost::system::error_code& ec, Clock::time_point deadline) {
    if (Clock::now() >= deadline || ec == beast::error::timeout)
        return failure(JwksFetchError::Kind::Timeout, {});
    return failure(JwksFetchError::Kind::ConnectionFailed, fmt::format("client error ({})", ec.message()));
}

// Name resolution by the deadline. The system resolver cannot be
// interrupted once it has started, so the fetch does not wait for it: a
// lookup still running at the deadline is left to finish on its own and the
// fetch reports the timeout. The lookup's completion and this wait run on
// the calling task's strand.
asio::awaitable<std::expected<tcp::resolver::results_type, boost::system::error_code>> resolve_by(
    const asio::any_io_executor& ex, const Target& target, Clock::time_point deadline) {
    // Owned jointly by the waiting coroutine and the completion handler. After a timeout the
    // coroutine is gone while the lookup may still run, and its handler then writes into this
    // object, not into a dead frame.
    struct Lookup {
        tcp::resolver resolver;
        asio::steady_timer wake;
        bool done = false;
        boost::system::error_code ec;
        tcp::resolver::results_type results;
        Lookup(const asio::any_io_executor& e, Clock::time_point d) : resolver(e), wake(e, d) {}
    };
    auto lookup = std::make_shared<Lookup>(ex, deadline);
    lookup->resolver.async_resolve(target.host, target.port,
                                   [lookup](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                       lookup->done = true;
                                       lookup->ec = ec;
                                       lookup->results = std::move(results);
                                       lookup->wake.cancel();
                                   });
    // The coroutine does not suspend between starting the lookup and this wait, so on the strand
    // the handler cannot run first. Were its cancel to come before the wait, it would find nothing
    // to cancel and the fetch would sleep until the deadline.
    co_await lookup->wake.async_wait(kAwait);
    // The wait's own error code is ignored: done alone tells a finished lookup from an expired
    // timer. On expiry the deadline has passed, so step_failure turns this code into Timeout.
    if (!lookup->done) {
        lookup->resolver.cancel();
        co_return std::unexpected(boost::system::error_code(asio::error::timed_out));
    }
    if (lookup->ec) co_return std::unexpected(lookup->ec);
    co_return std::move(lookup->results);
}

asio::awaitable<BodyResult> get(const Target& target, const FetchLimits& limits) {
    // A fixed point in time, not a duration per step, so time spent resolving is taken from what
    // connect, handshake and reading have left.
    const auto deadline = Clock::now() + limits.timeout;
    auto ex = co_await asio::this_coro::executor;

    auto endpoints = co_await resolve_by(ex, target, deadline);
    if (!endpoints) co_return step_failure(endpoints.error(), deadline);

    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);

    beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
    SSL* ssl_handle = stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    // verify_peer by itself checks the chain but not whom the certificate names, so the expected
    // name or address must be set before the handshake. The server name extension is sent for DNS
    // names only, as TLS does not allow IP literals in it.
    if (target.host_is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_handle, target.host.c_str());
        // Refuses certificate patterns such as "w*.example.com"; a whole-label wildcard such as
        // "*.example.com" still matches.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
    }

    // One deadline for every socket operation from here on.
    beast::get_lowest_layer(stream).expires_at(deadline);
    if (auto [ec, ep] = co_await beast::get_lowest_layer(stream).async_connect(*endpoints, kAwait); ec)
        co_return step_failure(ec, deadline);
    if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait); ec)
        co_return step_failure(ec, deadline);

    // 11 is Beast's notation for HTTP/1.1.
    http::request<http::empty_body> request{http::verb::get, target.path, 11};
    request.set(http::field::host, target.host_header);
    if (auto [ec, n] = co_await http::async_write(stream, request, kAwait); ec) co_return step_failure(ec, deadline);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Must be set before the first read, since the parser enforces the limit as it goes.
    parser.body_limit(limits.max_body);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait); ec)
        co_return step_failure(ec, deadline);
    const auto& head = parser.get();
    // Judged on the head alone, so the body of an error answer is not waited for. Redirects are
    // not followed: a 302 ends here like a 404.
    if (head.result_int() != 200) {
        co_return failure(JwksFetchError::Kind::Http,
                          fmt::format("HTTP {} {}", head.result_int(), std::string_view(head.reason())));
    }
    // Continues with the same buffer and parser, because the header read may already have taken in
    // the first bytes of the body.
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait); ec) {
        // Tested before step_failure so that the text names the cap and the kind stays
        // ConnectionFailed even if the deadline has passed by now.
        if (ec == http::error::body_limit)
            co_return failure(JwksFetchError::Kind::ConnectionFailed,
                              fmt::format("response body larger than {} bytes", limits.max_body));
        co_return step_failure(ec, deadline);
    }
    std::string body = parser.release().body();
    // The peer may not answer a close_notify; the body is complete, so the
    // shutdown is only a courtesy and is not awaited.
    beast::get_lowest_layer(stream).close();

    if (!config::is_valid_utf8(body)) co_return failure(JwksFetchError::Kind::Parse, "response body is not valid UTF-8");
    co_return body;
}

}  // namespace

// Takes its arguments by value because a coroutine may outlive the caller's temporaries. The
// target lives in this frame while get, which takes references, is awaited.
asio::awaitable<std::expected<std::string, JwksFetchError>> https_get(std::string uri, FetchLimits limits) {
    auto target = parse_target(uri);
    if (!target) co_return std::unexpected(target.error());
    auto body = co_await get(*target, limits);
    co_return body;
}

asio::awaitable<std::expected<std::vector<JwksKey>, JwksFetchError>> fetch_jwks(std::string uri,
                                                                                FetchLimits limits) {
    auto body = co_await https_get(std::move(uri), limits);
    if (!body) co_return std::unexpected(body.error());
    co_return parse_jwks(*body);
}

}  // namespace quenlo::broker::auth_mechanisms::jwks
