#pragma once
// Which errors end a connection normally (logged at debug, not as failures).

#include "error/mqtt_error.hpp"

namespace quenlo::codec {

// True for ClientClosed, ConnectionClosedByPeer, UseAnotherServer and
// ServerMoved, and for an Io error caused by a reset or by a stream shut down
// on this side; false for everything else. An Io error that says the stream
// had ended is a read past the end: a stream reports its end as a read of
// nothing, which the packet reader turns into ClientClosed.
bool is_normal_disconnect(const MqttError& e);

}  // namespace quenlo::codec
