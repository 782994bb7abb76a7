#pragma once
// The inbound half of flow control: QoS 2 messages received and answered
// with PUBREC, held until the client's PUBREL releases them, and the Topic
// Alias map of the client's PUBLISH packets.
//
// QoS 2 rules: at most `server_receive_maximum` messages wait for PUBREL; a
// client that sends a QoS 1 or 2 PUBLISH while that many wait has broken the
// broker's Receive Maximum [MQTT-3.3.4-9] (the caller disconnects with 0x93).
// A repeated PUBLISH with an identifier that waits replaces the held copy and
// is still delivered once, at PUBREL. PUBREL for an identifier that does not
// wait releases nothing (the caller answers PUBCOMP 0x92).
//
// Held messages are compacted copies: a decoded PUBLISH points into the
// connection's read block, which must not be pinned by a client that never
// sends PUBREL.
//
// The engine client keeps the server's QoS 2 identifiers in one as well, by
// identifier alone (an empty packet each: it delivers at PUBLISH).
//
// Std-only. Thread safety: none (the broker: one connection's task; the
// client: its state's lock).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "session/lazy_map.hpp"

namespace quenlo::session {

class InboundQos2Window {
public:
    explicit InboundQos2Window(std::uint16_t server_receive_maximum = 65535)
        : receive_maximum_(server_receive_maximum) {}

    std::uint16_t receive_maximum() const { return receive_maximum_; }
    std::size_t size() const { return held_.size(); }
    bool contains(std::uint16_t id) const { return held_.contains(id); }
    // A QoS 1 or 2 PUBLISH arriving now exceeds the broker's Receive Maximum.
    bool full() const { return held_.size() >= receive_maximum_; }

    // Holds the message (as it will be routed) until PUBREL.
    void hold(std::uint16_t id, codec::PublishPacket publish);
    // PUBREL: the held message, or none for an identifier that does not wait.
    std::optional<codec::PublishPacket> release(std::uint16_t id);

private:
    LazyMap<std::uint16_t, codec::PublishPacket> held_;
    std::uint16_t receive_maximum_;
};

// Topic Alias resolution for PUBLISH packets from the client.
//   alias with topic:     the alias now names that topic (replacing an older one)
//   alias, empty topic:   the topic is the one the alias names
//   no alias, empty topic, alias 0 or above the maximum, unknown alias:
//                         ProtocolError (the connection ends)
class TopicAliases {
public:
    explicit TopicAliases(std::uint16_t maximum) : maximum_(maximum) {}

    // Rewrites an empty topic from its alias, or records the alias. The Topic
    // Alias property stays in the packet (the router drops it from the copy it
    // delivers).
    Result<void> resolve(codec::PublishPacket& publish);

    std::size_t size() const { return aliases_.size(); }

private:
    LazyMap<std::uint16_t, codec::SharedString> aliases_;
    std::uint16_t maximum_;
};

}  // namespace quenlo::session
