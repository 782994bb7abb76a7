/*
 * Validates a server name and runs the client handshake on a connected socket. The name is checked
 * first, then set on the SSL object for SNI and certificate matching, and only then does the
 * handshake start, under a deadline that closes the socket when it expires. `verify` governs the
 * name match here, while the chain check follows the mode set in the context.
 */
#include "client/tls/tls_session.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "transport/handshake_deadline.hpp"

namespace quenlo::client {

namespace asio = boost::asio;

bool is_valid_server_name(std::string_view name) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(name), ec);
    if (!ec) return true;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // A lone "." is empty by now and is refused.
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    // Runs one step past the end so the last label is checked like the others. In "a-.b" the dot
    // is at i = 2 with label = 2, and name[1] is '-', so the name is refused. Testing for label 0
    // first keeps name[i - 1] in range.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63) return false;
            if (name[i - 1] == '-' || name[i - label] == '-') return false;
            label = 0;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
        ++label;
    }
    return true;
}

asio::awaitable<Result<void>> TlsSession::handshake(std::string_view server_name, bool verify,
                                                    std::chrono::nanoseconds limit) {
    auto& tcp = stream.next_layer();
    auto close = [&tcp] {
        boost::system::error_code ignored;
        tcp.close(ignored);
    };
    if (!is_valid_server_name(server_name)) {
        close();
        co_return fail(MqttError::protocol("Invalid server hostname"));
    }
    // OpenSSL needs a zero-terminated string, which a view does not promise.
    const std::string name(server_name);
    SSL* ssl = stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code not_ip;
    (void)asio::ip::make_address(name, not_ip);
    // SNI carries DNS names only, so an address is just matched against the certificate's IP
    // entries.
    if (not_ip) {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        if (verify) {
            // "*.example" can still match, but "b*.example" cannot.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
        }
    } else if (verify) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    }

    boost::system::error_code ec;
    bool timed_out = false;
    {
        transport::HandshakeDeadline deadline(tcp.get_executor(),
                                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                                              close);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        timed_out = deadline.expired();
    }
    // Tested before `ec`, because closing the socket also makes the handshake fail, and a timeout
    // would then be reported as a connection error.
    if (timed_out) co_return fail(MqttError(ErrorKind::Timeout));
    if (ec) {
        std::string text = ec.message();
        // Adds the certificate verdict, such as an expired certificate, which the general
        // handshake message may not tell.
        if (const long result = SSL_get_verify_result(ssl); verify && result != X509_V_OK)
            text = fmt::format("{} ({})", text, X509_verify_cert_error_string(result));
        close();
        co_return fail(MqttError::connection(fmt::format("TLS handshake failed: {}", text)));
    }
    co_return Result<void>{};
}

}  // namespace quenlo::client
