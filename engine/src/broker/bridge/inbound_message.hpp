#pragma once
// A message received on a bridge's remote subscription, turned into the
// PUBLISH routed to local subscribers: the mapping's local prefix before its
// topic, QoS and retain flag as received, no packet identifier, and without
// the sender properties ("x-mqtt-sender", "x-mqtt-client-id") the remote
// broker stamped, which name a client of that broker, not of this one.
//
//   to_local_publish(received "a/b" with x-mqtt-client-id=x, prefix "site/")
//     -> "site/a/b", no x-mqtt-client-id

#include <optional>
#include <string>

#include "codec/packet.hpp"

namespace quenlo::broker::bridge {

codec::PublishPacket to_local_publish(codec::PublishPacket received, const std::optional<std::string>& local_prefix);

}  // namespace quenlo::broker::bridge
