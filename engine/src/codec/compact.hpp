#pragma once
// A decoded PUBLISH keeps alive the whole read block it was cut from (tens of
// KiB, or more after a large packet). Holders that keep a message for long
// (retained store, offline queues, in-flight maps, a backed-up subscriber's
// channel) take a compacted copy: same value, its bytes in one block of their
// own (one allocation for topic, payload and property values).
//
//   if (codec::pins_block(publish)) publish = codec::compacted(publish);

#include <cstddef>

#include "codec/packet.hpp"

namespace quenlo::codec {

PublishPacket compacted(const PublishPacket& publish);
Properties compacted(const Properties& properties);  // its values in one block

// The bytes of the message's own values: topic, payload and property values.
std::size_t value_bytes(const PublishPacket& publish);

// How many times its own bytes a block may be before a message that keeps
// it alive counts as pinning it.
inline constexpr std::size_t kPinFactor = 4;

// True when the message keeps alive a block more than kPinFactor times its
// own bytes.
bool pins_block(const PublishPacket& publish);
// The block a message that pins_block keeps alive (its payload's, or its
// topic's when the payload has none), as an identity; null when it pins none.
const void* pinned_block(const PublishPacket& publish);

}  // namespace quenlo::codec
