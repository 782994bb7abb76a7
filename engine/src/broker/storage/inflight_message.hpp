#pragma once
// One QoS 1 or QoS 2 exchange that has not finished, keyed by (client,
// packet identifier, direction).
//
// Its deadline is `expires_at` (in memory, set when built from a PUBLISH)
// or else the epoch plus `expires_at_secs` (what a record read back has).
// operator== compares the stored fields only.
//
// An outbound QoS 2 message is stored while it is in flight; an outbound QoS
// 1 message only when its connection ends before its PUBACK (AwaitingPuback),
// so that a resumed session sends it again under its identifier. `send_order`
// places the outbound records of a client among each other: the order of
// their PUBLISH packets, and of a PUBREL that of its PUBREC (0: not known,
// a record of an older broker, which goes first).
// `queued_as` names the offline queue's file an outbound message came from:
// the file is removed only after the record is stored, and a record found
// with it after a crash says that the file, if still there, was sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/storage/stored_properties.hpp"
#include "broker/storage/stored_time.hpp"
#include "codec/qos.hpp"

namespace quenlo::codec {
struct PublishPacket;
}

namespace quenlo::broker::storage {

using codec::QoS;

// Inbound: the client sent the PUBLISH; Outbound: the broker sent it.
enum class InflightDirection : std::uint8_t { Inbound = 0, Outbound = 1 };
// The acknowledgement the exchange waits for.
enum class InflightPhase : std::uint8_t { AwaitingPubrec = 0, AwaitingPubrel = 1, AwaitingPubcomp = 2, AwaitingPuback = 3 };

constexpr std::string_view direction_name(InflightDirection d) {
    return d == InflightDirection::Inbound ? "Inbound" : "Outbound";
}
constexpr std::string_view phase_name(InflightPhase p) {
    switch (p) {
        case InflightPhase::AwaitingPubrec: return "AwaitingPubrec";
        case InflightPhase::AwaitingPubrel: return "AwaitingPubrel";
        case InflightPhase::AwaitingPubcomp: return "AwaitingPubcomp";
        case InflightPhase::AwaitingPuback: return "AwaitingPuback";
    }
    return "AwaitingPubrec";
}

struct InflightMessage {
    std::string client_id;
    std::uint16_t packet_id = 0;
    InflightDirection direction = InflightDirection::Outbound;
    InflightPhase phase = InflightPhase::AwaitingPubrec;
    std::string topic;
    Bytes payload;
    QoS qos = QoS::AtLeastOnce;
    bool retain = false;
    std::uint64_t stored_at_secs = 0;
    std::optional<std::uint32_t> message_expiry_interval;
    std::optional<std::uint64_t> expires_at_secs;
    UserProperties user_properties;
    std::optional<std::string> content_type;
    std::optional<std::string> response_topic;
    std::optional<Bytes> correlation_data;
    std::optional<bool> payload_format_indicator;
    std::uint64_t send_order = 0;
    std::optional<std::string> queued_as;

    // In memory only.
    std::optional<SystemTime> expires_at;

    // Packet identifier 0 when the PUBLISH has none; the PUBLISH is left as it is.
    static InflightMessage from_publish(const codec::PublishPacket& publish, std::string client_id,
                                        InflightDirection direction, InflightPhase phase,
                                        SystemTime now = system_now());
    // The PUBLISH again, with the remaining expiry and the kept properties; DUP off.
    codec::PublishPacket to_publish(SystemTime now = system_now()) const;

    std::optional<SystemTime> deadline() const {
        if (expires_at) return expires_at;
        if (expires_at_secs) return from_stored_secs(*expires_at_secs);
        return std::nullopt;
    }
    bool is_expired(SystemTime now) const {
        auto d = deadline();
        return d && now > *d;
    }
    bool is_expired() const { return is_expired(system_now()); }

    StoredProperties stored_properties() const {
        return {user_properties, content_type, response_topic, correlation_data, payload_format_indicator};
    }

    friend bool operator==(const InflightMessage& a, const InflightMessage& b) {
        return a.client_id == b.client_id && a.packet_id == b.packet_id && a.direction == b.direction &&
               a.phase == b.phase && a.topic == b.topic && a.payload == b.payload && a.qos == b.qos &&
               a.retain == b.retain && a.stored_at_secs == b.stored_at_secs &&
               a.message_expiry_interval == b.message_expiry_interval && a.expires_at_secs == b.expires_at_secs &&
               a.stored_properties() == b.stored_properties() && a.send_order == b.send_order &&
               a.queued_as == b.queued_as;
    }
};

}  // namespace quenlo::broker::storage
