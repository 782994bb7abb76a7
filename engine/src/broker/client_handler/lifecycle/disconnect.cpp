// The client's DISCONNECT: the normal end of a connection. Any reason but
// 0x04 (Disconnect with Will Message) discards the will [MQTT-3.1.2-10]; a
// Session Expiry Interval in it is the client's newest word on how long the
// session outlives the connection [MQTT-3.14.2-1].

#include "broker/client_handler/client_handler.hpp"

namespace quenlo::broker::client_handler {

boost::asio::awaitable<Outcome> ClientHandler::handle_disconnect(codec::DisconnectPacket disconnect) {
    if (disconnect.reason_code != codec::ReasonCode::DisconnectWithWillMessage) {
        normal_disconnect_ = true;
        will_.reset();
    }
    if (auto expiry = disconnect.properties.integer(codec::PropertyId::SessionExpiryInterval)) {
        // A session that was to end with the connection cannot be revived
        // here [MQTT-3.14.2-2]; otherwise the new interval applies.
        if (session_expiry_ != 0u) session_expiry_ = *expiry;
    }
    co_return Outcome::end(MqttError(ErrorKind::ClientClosed));
}

}  // namespace quenlo::broker::client_handler
