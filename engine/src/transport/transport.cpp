/*
 * Wraps a single buffer as a one-entry gather list for the stream, and hands out one shared empty
 * list when no certificate names are held.
 */
#include "transport/transport.hpp"

namespace quenlo::transport {

const std::vector<std::string>& Transport::client_certificate_names() const {
    static const std::vector<std::string> none;
    return client_certificate_names_ ? *client_certificate_names_ : none;
}

std::string_view transport_kind_name(TransportKind kind) {
    switch (kind) {
        case TransportKind::Tcp: return "TCP";
        case TransportKind::Tls: return "TLS";
        case TransportKind::WebSocket: return "WebSocket";
    }
    return "unknown";
}

boost::asio::awaitable<Result<void>> Transport::write_and_flush(std::span<const std::uint8_t> bytes) {
    // Kept in the coroutine frame, so the list stays valid while write_all is suspended.
    const std::span<const std::uint8_t> one[] = {bytes};
    co_return co_await stream_->write_all(one);
}

}  // namespace quenlo::transport
