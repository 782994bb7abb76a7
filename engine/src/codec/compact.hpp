#pragma once
// A decoded PUBLISH keeps alive the whole read block it was cut from (tens of
// KiB). Holders that keep a message for long (retained store, offline
// queues, in-flight maps) take a compacted copy: same value, its bytes in
// buffers of their own.

#include "codec/packet.hpp"

namespace quenlo::codec {

PublishPacket compacted(const PublishPacket& publish);
Properties compacted(const Properties& properties);

}  // namespace quenlo::codec
