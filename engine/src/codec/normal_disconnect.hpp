#pragma once
// Which errors end a connection normally (logged at debug, not as failures).

#include "error/mqtt_error.hpp"

namespace quenlo::codec {

// True for ClientClosed, ConnectionClosedByPeer, UseAnotherServer and
// ServerMoved, and for an Io error whose text contains "stream has been shut
// down" or "Connection reset"; false for everything else.
bool is_normal_disconnect(const MqttError& e);

}  // namespace quenlo::codec
