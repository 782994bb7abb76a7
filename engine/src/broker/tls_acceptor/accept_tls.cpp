#include "broker/tls_acceptor/tls_connection.hpp"

#include "broker/config/utf8.hpp"
#include "broker/tls_acceptor/detail/tls_impl.hpp"
#include "broker/tls_acceptor/log_target.hpp"
#include "log/log.hpp"
#include "transport/certificate_names.hpp"
#include "transport/handshake_deadline.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

namespace quenlo::broker::tls_acceptor {
namespace {

namespace asio = boost::asio;

// The agreed protocol as text, invalid UTF-8 shown as U+FFFD.
std::string alpn_text(const unsigned char* data, unsigned int len) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), len);
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = 1;
        if (config::decode_utf8(bytes, i, n) == config::kInvalidCodePoint) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace

TlsConnection::TlsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConnection::~TlsConnection() = default;
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
bool TlsConnection::client_certificate_verified() const { return impl_->client_certificate_verified; }
const std::vector<std::string>& TlsConnection::client_certificate_names() const {
    return impl_->client_certificate_names;
}
const std::string& TlsConnection::peer() const { return impl_->peer; }
std::unique_ptr<TlsConnection::Impl> TlsConnection::release() { return std::move(impl_); }

asio::awaitable<Result<TlsConnection>> accept_tls(std::shared_ptr<const TlsServerConfig> config, asio::ip::tcp::socket socket,
                                                  std::string peer, std::chrono::steady_clock::duration time_limit) {
    QLOG_DEBUG(kTarget, fmt::format("Starting TLS handshake with {}", peer));
    auto impl = std::make_unique<TlsConnection::Impl>(std::move(socket), std::move(config));
    impl->peer = peer;

    boost::system::error_code ec;
    bool timed_out = false;
    {
        auto& tcp = impl->stream.next_layer();
        transport::HandshakeDeadline deadline(tcp.get_executor(), time_limit, [&tcp] {
            boost::system::error_code ignored;
            tcp.close(ignored);
        });
        co_await impl->stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        timed_out = deadline.expired();
    }
    if (ec || timed_out) {
        std::string text;
        if (timed_out) {
            text = "tls handshake timed out";
        } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            text = "tls handshake eof";
        } else {
            text = ec.message();
        }
        QLOG_ERROR(kTarget, fmt::format("TLS handshake failed with {}: {}", peer, text));
        boost::system::error_code ignored;
        impl->stream.next_layer().close(ignored);
        co_return fail(MqttError::connection(fmt::format("TLS handshake failed: {}", text)));
    }

    SSL* ssl = impl->stream.native_handle();
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn_len > 0) {
        QLOG_DEBUG(kTarget, fmt::format("TLS handshake completed with {} (ALPN: {})", peer, alpn_text(alpn, alpn_len)));
    } else {
        QLOG_DEBUG(kTarget, fmt::format("TLS handshake completed with {} (no ALPN)", peer));
    }
    if (SSL_get0_peer_certificate(ssl) != nullptr) {
        QLOG_DEBUG(kTarget, fmt::format("Client {} provided certificate", peer));
        impl->client_certificate_verified = SSL_get_verify_result(ssl) == X509_V_OK;
        if (impl->client_certificate_verified)
            impl->client_certificate_names = transport::names_of_certificate(SSL_get0_peer_certificate(ssl));
    }
    co_return TlsConnection(std::move(impl));
}

}  // namespace quenlo::broker::tls_acceptor
