#include "broker/server/connection_context.hpp"

#include "log/log.hpp"

namespace quenlo::broker::server {

// The MQTT session layer is wired in here, in one place, once it is part of
// the engine; until then a connection is closed right after its handshake.
ServeConnection client_handler_service() {
    return [](transport::BrokerTransport transport, config::SocketAddress, ConnectionContext)
               -> boost::asio::awaitable<Result<void>> {
        transport.close();
        co_return fail(MqttError(ErrorKind::ConnectionClosedByPeer));
    };
}

}  // namespace quenlo::broker::server
