#pragma once
// Packet encoding: a `Packet` into its bytes (fixed header and body) in the
// MQTT 3.1.1 or 5.0 form.
//
// The form decides what is written: 3.1.1 drops every property, writes the
// CONNACK reason as its 3.1.1 return code, SUBACK codes from 0x03 up as 0x80,
// an UNSUBACK without codes, and refuses AUTH; a CONNECT is written with the
// level of the form (0x84 for a 3.1.1 one with the bridge mark). MQTT 5.0 acknowledgements, DISCONNECT and AUTH use the
// short forms when the reason is Success and there are no properties.
// A QoS 0 PUBLISH is written without a packet identifier even if one is set.
//
// Refusals (nothing written): a PUBLISH of QoS 1/2 without a packet
// identifier, a packet identifier 0 (ProtocolError); a string or binary value
// over 65,535 bytes (MalformedPacket); a body over 268,435,455 bytes
// (PacketTooLarge); AUTH in the 3.1.1 form (ProtocolError).
//
// Writing one PUBLISH to many subscribers: `EncodedPublish` holds the few
// header bytes (fixed header, topic, packet id, properties) and shares the
// payload; its two buffers go to a gather write, or are appended to a batch.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::codec {

// The size of the whole packet in this form, after the checks above.
Result<std::size_t> encoded_size(const Packet& packet, ProtocolVersion version);
// Writes the packet into `out`, which must hold at least encoded_size bytes;
// returns the number of bytes written.
Result<std::size_t> encode_to(const Packet& packet, ProtocolVersion version, std::span<std::uint8_t> out);
// Appends the packet to `out`.
Result<void> encode(const Packet& packet, ProtocolVersion version, std::vector<std::uint8_t>& out);

// One subscriber's PUBLISH of a body that many share: the body's topic,
// payload and properties, with this copy's QoS, flags and packet identifier,
// and a Subscription Identifier after the body's properties (MQTT 5.0; one
// outside 1 to 268,435,455 is left out). Encoded without a copy of the body.
struct PublishCopy {
    const PublishPacket& body;
    QoS qos = QoS::AtMostOnce;
    bool retain = false;
    bool dup = false;  // QoS 1 and 2 only
    std::optional<std::uint16_t> packet_id;
    std::optional<std::uint32_t> subscription_id;
    // Written in place of the value of the body's Message Expiry Interval (MQTT
    // 5.0; a body without one gets none): what remains of it for this copy.
    std::optional<std::uint32_t> message_expiry;
};
// The bytes of a copy's head (all but the payload) and of the whole packet.
struct PublishSizes {
    std::size_t head = 0;
    std::size_t packet = 0;
    std::size_t remaining = 0;  // the fixed header's Remaining Length
};
// After the checks encode() makes.
Result<PublishSizes> publish_sizes(const PublishCopy& copy, ProtocolVersion version);
// Writes the head, `sizes.head` bytes, to `out`.
void put_publish_head(const PublishCopy& copy, ProtocolVersion version, const PublishSizes& sizes, std::uint8_t* out);

// One PUBLISH ready to write: head bytes of its own and the shared payload.
class EncodedPublish {
public:
    static Result<EncodedPublish> encode(const PublishPacket& publish, ProtocolVersion version);

    std::size_t size() const { return head_size_ + payload_.size(); }
    std::span<const std::uint8_t> head() const { return {head_data(), head_size_}; }
    const SharedBytes& payload() const { return payload_; }
    // Head, then payload: a gather list for one write.
    std::array<std::span<const std::uint8_t>, 2> buffers() const { return {head(), payload_.span()}; }
    void append_to(std::vector<std::uint8_t>& out) const;

private:
    const std::uint8_t* head_data() const { return heap_.empty() ? inline_.data() : heap_.data(); }

    // Heads of typical messages fit inline, so building one allocates nothing.
    std::array<std::uint8_t, 160> inline_{};
    std::vector<std::uint8_t> heap_;
    std::size_t head_size_ = 0;
    SharedBytes payload_;
};

}  // namespace quenlo::codec
