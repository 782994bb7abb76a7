#pragma once
// The options of the engine's own MQTT client: what goes into CONNECT, how the
// connection is kept alive, how it is re-established, and how much may wait
// while it is down. Plain values, copied into the client when it connects.
//
//   ConnectOptions o("bridge-1");           // keep-alive 60 s, clean start, MQTT 5.0
//   o.clean_start = false;                  // QoS 1/2 publishes queue while disconnected
//   o.reconnect.max_attempts = 5;

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/payload/codec_registry.hpp"
#include "codec/packet.hpp"

namespace quenlo::client {

// The Maximum Packet Size the client sends when its options name none: the
// broker's own default limit. A larger packet from the server ends the
// connection (DISCONNECT 0x95) instead of being read.
inline constexpr std::uint32_t kDefaultMaximumPacketSize = 268435456;

struct ReconnectConfig {
    std::optional<std::uint32_t> max_attempts;  // none: unlimited
    std::chrono::nanoseconds initial_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
    std::uint32_t backoff_multiplier = 20;  // in tenths: 20 is 2.0
    bool enabled = true;
};

struct KeepaliveConfig {
    std::uint32_t lock_attempts = 100;
    std::uint32_t lock_retry_delay_ms = 50;
    std::uint8_t ping_percentage = 75;      // PINGREQ interval, % of the keep-alive
    std::uint8_t timeout_percentage = 150;  // PINGRESP time-out, % of the keep-alive
};

// Bounds of what waits for a connection: QoS 1/2 publishes made while
// disconnected (a full queue refuses the publish).
struct SessionLimits {
    std::uint64_t max_queued_messages = 1000;
    std::uint64_t max_queued_bytes = 1048576;
};

struct ConnectOptions {
    ConnectOptions() = default;
    explicit ConnectOptions(std::string id) : client_id(std::move(id)) {}

    std::string client_id;
    std::vector<std::pair<std::string, std::string>> user_properties;
    std::optional<std::string> authentication_method;
    std::optional<std::vector<std::uint8_t>> authentication_data;
    std::optional<std::uint32_t> session_expiry_interval;
    // Our own Maximum Packet Size: sent in CONNECT (kDefaultMaximumPacketSize
    // when none), and every incoming packet above it is refused from its
    // fixed header.
    std::optional<std::uint32_t> maximum_packet_size;
    // Our own Receive Maximum: inbound QoS 1/2 messages in flight at once.
    std::optional<std::uint16_t> receive_maximum;
    std::optional<std::uint16_t> topic_alias_maximum;
    std::optional<std::string> username;
    std::optional<std::vector<std::uint8_t>> password;
    std::optional<codec::WillMessage> will;
    std::chrono::nanoseconds keep_alive = std::chrono::seconds(60);
    bool clean_start = true;
    bool protocol_v5 = true;  // false: MQTT 3.1.1
    // MQTT 3.1.1 only: the CONNECT's protocol level carries the bridge mark
    // (0x84), which tells the server that a bridge connects.
    bool bridge_mark = false;
    ReconnectConfig reconnect;
    SessionLimits session_limits;
    std::optional<KeepaliveConfig> keepalive_config;
    // The bound of the wait for CONNACK (and the AUTH exchange before it), and
    // of opening a transport.
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
    // Payload codecs for publish and delivery; none: payloads pass unchanged.
    std::shared_ptr<const payload::CodecRegistry> codec_registry;

    std::uint32_t effective_maximum_packet_size() const {
        return maximum_packet_size.value_or(kDefaultMaximumPacketSize);
    }

    codec::ProtocolVersion version() const {
        return protocol_v5 ? codec::ProtocolVersion::V5 : codec::ProtocolVersion::V311;
    }
};

// What a bridge stores before it tries a QUIC connection. The client has no
// QUIC transport: they are kept, and nothing reads them.
struct QuicSettings {
    std::optional<std::string> stream_strategy;  // the bridge's variant name
    std::optional<bool> flow_headers;
    std::optional<bool> datagrams;
    std::optional<std::uint64_t> max_streams;

    friend bool operator==(const QuicSettings&, const QuicSettings&) = default;
};

// What one publish sends besides its topic and payload.
struct PublishOptions {
    codec::QoS qos = codec::QoS::AtMostOnce;
    bool retain = false;
    codec::Properties properties;
    // Send the payload as given, even when the client has a default codec.
    bool skip_codec = false;
};

}  // namespace quenlo::client
