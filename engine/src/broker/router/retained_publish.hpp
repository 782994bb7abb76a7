#pragma once
// A retained message turned back into the PUBLISH a new subscriber receives.

#include "broker/storage/retained_message.hpp"
#include "broker/storage/stored_time.hpp"
#include "codec/packet.hpp"

namespace quenlo::broker::router {

// Topic and payload, the stored QoS and retain flag, DUP false, no packet
// identifier; a Message Expiry Interval of the remaining whole seconds when
// the message expires and has not yet; then the stored properties.
codec::PublishPacket retained_to_publish(const storage::RetainedMessage& message, storage::SystemTime now);

}  // namespace quenlo::broker::router
