#pragma once
// The decisions on one inbound PUBLISH that need no service call: what a
// client PUBLISH must look like, the broker's maximum QoS, the retained
// limits, and the acknowledgement that carries a refusal. The order in
// which they run with authorisation and the rate limit is in
// handle_publish.cpp.
//
// A refusal keeps the connection: QoS 1 gets PUBACK and QoS 2 PUBREC with the
// reason code; QoS 0 gets nothing. A malformed PUBLISH ends the connection.
//
// Std-only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::config {
struct BrokerConfig;
}

namespace quenlo::broker::client_handler::publish {

// A client PUBLISH carries no Subscription Identifier [MQTT-3.3.4-6], and
// its topic and Response Topic are valid topic names [MQTT-3.3.2-2].
Result<void> validate_client_publish(const codec::PublishPacket& publish);

struct PublishRefusal {
    codec::ReasonCode reason;
    std::string reason_string;
};

// QoS above the configured maximum: 0x9B.
std::optional<PublishRefusal> check_maximum_qos(const codec::PublishPacket& publish,
                                                const config::BrokerConfig& config, std::string_view client_id);

// What the retained limits need to know of the router.
struct RetainedView {
    std::function<bool(std::string_view topic)> has_retained;
    std::function<std::size_t()> retained_count;
};

// A retained message with a payload larger than `max_retained_message_size`,
// or for a new topic once `max_retained_messages` topics are held: 0x97. An
// empty payload (a deletion) and a replacement are never refused.
std::optional<PublishRefusal> check_retained_limits(const codec::PublishPacket& publish,
                                                    const config::BrokerConfig& config, std::string_view client_id,
                                                    const RetainedView& retained);

// A message the storage could not keep (a failed write): 0x97 when the disk
// is full (ENOSPC, EDQUOT), 0x80 otherwise.
PublishRefusal storage_refusal(const MqttError& error);

// PUBACK (QoS 1) or PUBREC (QoS 2) with the packet identifier and reason; the
// Reason String only when the client wants problem information. None for QoS 0.
std::optional<codec::Packet> publish_ack(const codec::PublishPacket& publish, codec::ReasonCode reason,
                                         std::string_view reason_string, bool request_problem_information);
std::optional<codec::Packet> publish_ack(codec::QoS qos, std::optional<std::uint16_t> packet_id,
                                         codec::ReasonCode reason, std::string_view reason_string,
                                         bool request_problem_information);

}  // namespace quenlo::broker::client_handler::publish
