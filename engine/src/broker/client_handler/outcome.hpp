#pragma once
// What handling one packet comes to, the same for every handler of a
// connection: the connection goes on, perhaps after one packet to write (an
// acknowledgement), or it ends with an error, perhaps after a packet that
// tells the client why (a CONNACK refusal, or a DISCONNECT that only MQTT 5.0
// clients get). Handlers hand the packet back instead of writing it; the
// service loop appends a reply to the connection's writer, and the dispatch
// (dispatch.cpp) writes an end's answer.
//
//   co_return Outcome::reply(codec::PubackPacket{id});      // goes on after the PUBACK
//   co_return Outcome::end(MqttError::protocol("Duplicate CONNECT"),
//                          codec::DisconnectPacket{codec::ReasonCode::ProtocolError, {}});
//   co_return Outcome::end(r.error());                      // ends, the client told nothing
//   co_return Outcome{};                                    // goes on, nothing to write
//
// A handler whose answer is several packets, or must be out before it goes
// on (the CONNACK before the resumed exchanges), writes them itself.

#include <optional>
#include <utility>

#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::client_handler {

class Outcome {
public:
    // Goes on, with nothing to write.
    Outcome() = default;
    // Goes on once `packet` is written.
    static Outcome reply(codec::Packet packet) {
        Outcome o;
        o.packet_ = std::move(packet);
        return o;
    }
    // Ends the connection with `error`, the client told nothing.
    static Outcome end(MqttError error) {
        Outcome o;
        o.error_ = std::move(error);
        return o;
    }
    // Ends the connection with `error`, after `answer` tells the client why.
    static Outcome end(MqttError error, codec::Packet answer) {
        Outcome o = end(std::move(error));
        o.packet_ = std::move(answer);
        return o;
    }

    bool ends() const { return error_.has_value(); }
    // What the connection ends with; only when ends().
    MqttError& error() { return *error_; }
    const MqttError& error() const { return *error_; }
    // The reply, or the end's answer.
    std::optional<codec::Packet>& packet() { return packet_; }
    const std::optional<codec::Packet>& packet() const { return packet_; }

private:
    std::optional<codec::Packet> packet_;
    std::optional<MqttError> error_;
};

}  // namespace quenlo::broker::client_handler
