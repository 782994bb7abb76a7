// MQTT over TLS: an accepted connection behind Transport's Tls kind.
#include "broker/tls_acceptor/tls_connection.hpp"

#include "broker/tls_acceptor/detail/tls_impl.hpp"
#include "transport/tls/tls_stream.hpp"

#include <vector>

namespace quenlo::broker::tls_acceptor {

// The verification result and names are read before release() hands over the connection's state.
// The stream reference is taken before owner is moved; it stays good because the shared Impl keeps
// its address and the new stream receives that ownership.
transport::Transport make_tls_transport(TlsConnection connection) {
    const bool verified = connection.client_certificate_verified();
    std::vector<std::string> names = connection.client_certificate_names();
    std::shared_ptr<TlsConnection::Impl> owner = connection.release();
    auto& stream = owner->stream;
    return transport::Transport(transport::tls::make_tls_stream(std::move(owner), stream),
                                      transport::TransportKind::Tls, verified, std::move(names));
}

}  // namespace quenlo::broker::tls_acceptor
