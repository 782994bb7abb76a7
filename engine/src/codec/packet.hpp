#pragma once
// The MQTT control packets as values: one struct per packet kind, the same
// struct for MQTT 3.1.1 and 5.0 (a 3.1.1 packet has empty properties and a
// Success reason code), gathered in the variant `Packet` whose index is the
// packet type minus one.
//
// The protocol form is not part of a packet: it belongs to the connection and
// is given to `encode` and `decode_packet_body` (codec/encode.hpp,
// codec/decode.hpp).
//
// A decoded PUBLISH refers to the bytes it was read from: its topic, payload
// and property texts are SharedString / SharedBytes slices of the read
// buffer, and copying the packet copies no bytes. That makes it the shared
// message body of a fan-out: every subscriber's copy differs only in a few
// fields (packet id, QoS, retain, DUP, Subscription Identifiers).

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "codec/heap_optional.hpp"
#include "codec/property.hpp"
#include "codec/qos.hpp"
#include "codec/reason_code.hpp"
#include "codec/shared_bytes.hpp"
#include "codec/will.hpp"

namespace quenlo::codec {

enum class PacketType : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
    Auth = 15,
};

// "CONNECT", "PUBLISH", ...
std::string_view packet_type_name(PacketType t);

struct ConnectPacket {
    // The protocol level as sent: 4 (MQTT 3.1.1) or 5 (MQTT 5.0). A CONNECT
    // with any other level decodes only up to here (protocol_name and level),
    // so the broker can still answer it with 0x84. Without the bridge mark.
    std::uint8_t protocol_level = 5;
    // A 3.1.1 (or 3.1) bridge says what it is by setting the high bit of the
    // protocol level (0x84, 0x83), having no properties to say it with. The
    // decoder takes the bit off into this flag; the encoder puts it back on
    // an MQTT 3.1.1 CONNECT only (MQTT 5.0 has the user property "bridge").
    bool bridge_mark = false;
    std::string protocol_name = "MQTT";
    bool clean_start = true;
    std::uint16_t keep_alive = 0;
    std::string client_id;
    // On the heap: a will is rare and would make every packet its size.
    HeapOptional<WillMessage> will;
    std::optional<std::string> username;
    std::optional<SharedBytes> password;
    Properties properties;

    friend bool operator==(const ConnectPacket&, const ConnectPacket&) = default;
};

struct ConnackPacket {
    bool session_present = false;
    ReasonCode reason_code = ReasonCode::Success;
    Properties properties;

    friend bool operator==(const ConnackPacket&, const ConnackPacket&) = default;
};

struct PublishPacket {
    SharedString topic;
    // Present exactly for QoS 1 and 2 on the wire; the encoder never writes
    // one for QoS 0 [MQTT-2.2.1-2].
    std::optional<std::uint16_t> packet_id;
    SharedBytes payload;
    QoS qos = QoS::AtMostOnce;
    bool retain = false;
    bool dup = false;
    Properties properties;

    friend bool operator==(const PublishPacket&, const PublishPacket&) = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP share one shape.
template <PacketType Kind>
struct PubAckLike {
    static constexpr PacketType kType = Kind;
    std::uint16_t packet_id = 0;
    ReasonCode reason_code = ReasonCode::Success;
    Properties properties;

    friend bool operator==(const PubAckLike&, const PubAckLike&) = default;
};
using PubackPacket = PubAckLike<PacketType::Puback>;
using PubrecPacket = PubAckLike<PacketType::Pubrec>;
using PubrelPacket = PubAckLike<PacketType::Pubrel>;
using PubcompPacket = PubAckLike<PacketType::Pubcomp>;

struct SubscriptionOptions {
    QoS qos = QoS::AtMostOnce;
    bool no_local = false;
    bool retain_as_published = false;
    std::uint8_t retain_handling = 0;  // 0, 1 or 2

    friend bool operator==(const SubscriptionOptions&, const SubscriptionOptions&) = default;
};

struct TopicSubscription {
    // As sent: may hold a "$share/{group}/" prefix, and is not checked as a
    // filter by the decoder (the SUBSCRIBE handler answers 0x8F per filter).
    std::string filter;
    SubscriptionOptions options;

    friend bool operator==(const TopicSubscription&, const TopicSubscription&) = default;
};

struct SubscribePacket {
    std::uint16_t packet_id = 0;
    std::vector<TopicSubscription> subscriptions;
    Properties properties;

    friend bool operator==(const SubscribePacket&, const SubscribePacket&) = default;
};

struct SubackPacket {
    std::uint16_t packet_id = 0;
    // One per filter. The 3.1.1 form writes codes from 0x03 up as 0x80.
    std::vector<ReasonCode> reason_codes;
    Properties properties;

    friend bool operator==(const SubackPacket&, const SubackPacket&) = default;
};

struct UnsubscribePacket {
    std::uint16_t packet_id = 0;
    std::vector<std::string> filters;
    Properties properties;

    friend bool operator==(const UnsubscribePacket&, const UnsubscribePacket&) = default;
};

struct UnsubackPacket {
    std::uint16_t packet_id = 0;
    // One per filter in MQTT 5.0; the 3.1.1 form carries none (written
    // without them, decoded as an empty list).
    std::vector<ReasonCode> reason_codes;
    Properties properties;

    friend bool operator==(const UnsubackPacket&, const UnsubackPacket&) = default;
};

struct PingreqPacket {
    friend bool operator==(const PingreqPacket&, const PingreqPacket&) = default;
};

struct PingrespPacket {
    friend bool operator==(const PingrespPacket&, const PingrespPacket&) = default;
};

struct DisconnectPacket {
    ReasonCode reason_code = ReasonCode::Success;
    Properties properties;

    friend bool operator==(const DisconnectPacket&, const DisconnectPacket&) = default;
};

// MQTT 5.0 only.
struct AuthPacket {
    ReasonCode reason_code = ReasonCode::Success;
    Properties properties;

    friend bool operator==(const AuthPacket&, const AuthPacket&) = default;
};

using Packet = std::variant<ConnectPacket, ConnackPacket, PublishPacket, PubackPacket, PubrecPacket,
                            PubrelPacket, PubcompPacket, SubscribePacket, SubackPacket, UnsubscribePacket,
                            UnsubackPacket, PingreqPacket, PingrespPacket, DisconnectPacket, AuthPacket>;

inline PacketType packet_type(const Packet& p) { return static_cast<PacketType>(p.index() + 1); }

// The debug form for logs and test failures, e.g.
// `PUBLISH { topic: "a/b", qos: AtLeastOnce, packet_id: 7, retain: false, dup: false, payload: 5 bytes }`.
// Payloads, passwords and authentication data are shown by length only.
std::string to_string(const Packet& p);
std::string to_string(const Properties& p);
std::ostream& operator<<(std::ostream& os, const Packet& p);

template <typename T, typename V>
struct is_alternative_of;
template <typename T, typename... Ts>
struct is_alternative_of<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};
// One of the packet structs (not the variant).
template <typename T>
concept PacketStruct = is_alternative_of<T, Packet>::value;

// One packet struct in its debug form (it is shown as the packet it is).
template <PacketStruct T>
std::string to_string(const T& p) {
    return to_string(Packet(p));
}
template <PacketStruct T>
std::ostream& operator<<(std::ostream& os, const T& p) {
    return os << Packet(p);
}

}  // namespace quenlo::codec
