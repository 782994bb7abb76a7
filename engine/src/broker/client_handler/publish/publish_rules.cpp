/*
 * Judges an inbound client PUBLISH from the packet, the configuration and two queries about
 * retained messages, keeping no state between calls. Validation hands back an error for a
 * malformed packet, while the limit checks return nullopt to let it pass or a refusal with a
 * reason code and text. That code and text are what publish_ack needs to build the
 * acknowledgement. No check relies on another having run before it.
 */
#include "broker/client_handler/publish/publish_rules.hpp"

#include <fmt/format.h>

#include "broker/client_handler/log_target.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/storage/file_ops.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler::publish {

Result<void> validate_client_publish(const codec::PublishPacket& publish) {
    if (publish.properties.integer(codec::PropertyId::SubscriptionIdentifier)) {
        return fail(MqttError::protocol("PUBLISH from client must not contain Subscription Identifier [MQTT-3.3.4-6]"));
    }
    // The codec's error goes back unchanged, so its text, such as "Invalid topic name: a/+/c", is
    // what the caller sees.
    if (auto r = codec::check_topic_name(publish.topic); !r) return r;
    // A responder will publish to this topic, so it obeys the same rule: "reply/#" fails and
    // "reply/x" passes. An absent property is fine.
    if (auto response = publish.properties.string(codec::PropertyId::ResponseTopic)) {
        if (auto r = codec::check_topic_name(*response); !r) return r;
    }
    return {};
}

std::optional<PublishRefusal> check_maximum_qos(const codec::PublishPacket& publish,
                                                const config::BrokerConfig& config, std::string_view client_id) {
    const auto qos = codec::qos_value(publish.qos);
    // The maximum itself is allowed: with 1 configured, QoS 1 passes and QoS 2 is refused.
    if (qos <= config.maximum_qos) return std::nullopt;
    QLOG_DEBUG(kPublishTarget, fmt::format("Client {} sent QoS {} but max is {}", client_id, qos, config.maximum_qos));
    return PublishRefusal{codec::ReasonCode::QoSNotSupported,
                          fmt::format("QoS {} not supported (maximum: {})", qos, config.maximum_qos)};
}

std::optional<PublishRefusal> check_retained_limits(const codec::PublishPacket& publish,
                                                    const config::BrokerConfig& config, std::string_view client_id,
                                                    const RetainedView& retained) {
    // Deletions must get through even at the limit, or clients could not make room in a full
    // store.
    if (!publish.retain || publish.payload.empty()) return std::nullopt;
    const std::uint64_t size = publish.payload.size();
    // Zero means no size limit. With a limit of 4, four bytes pass and five are refused.
    if (config.max_retained_message_size != 0 && size > config.max_retained_message_size) {
        QLOG_DEBUG(kPublishTarget, fmt::format("Client {} retained message too large ({} > {})", client_id, size,
                                               config.max_retained_message_size));
        return PublishRefusal{codec::ReasonCode::QuotaExceeded, "Retained message too large"};
    }
    // Zero means no count limit. A replacement adds no topic, so the count is not even asked for.
    // With "r/1" and "r/2" held and a limit of 2, "r/1" passes and "r/3" is refused.
    if (config.max_retained_messages != 0 && !retained.has_retained(publish.topic)) {
        const std::size_t count = retained.retained_count();
        if (count >= config.max_retained_messages) {
            QLOG_DEBUG(kPublishTarget, fmt::format("Client {} retained message limit exceeded ({}/{})", client_id,
                                                   count, config.max_retained_messages));
            return PublishRefusal{codec::ReasonCode::QuotaExceeded, "Retained message limit exceeded"};
        }
    }
    return std::nullopt;
}

// The client gets one of two fixed texts without the error's own wording. Nothing is logged here,
// so the cause is lost unless the caller records it.
PublishRefusal storage_refusal(const MqttError& error) {
    if (storage::is_out_of_space(error))
        return PublishRefusal{codec::ReasonCode::QuotaExceeded, "Message not stored: storage is full"};
    return PublishRefusal{codec::ReasonCode::UnspecifiedError, "Message not stored: storage write failed"};
}

std::optional<codec::Packet> publish_ack(const codec::PublishPacket& publish, codec::ReasonCode reason,
                                         std::string_view reason_string, bool request_problem_information) {
    return publish_ack(publish.qos, publish.packet_id, reason, reason_string, request_problem_information);
}

std::optional<codec::Packet> publish_ack(codec::QoS qos, std::optional<std::uint16_t> packet_id,
                                         codec::ReasonCode reason, std::string_view reason_string,
                                         bool request_problem_information) {
    // Without an identifier the client could not match the acknowledgement to its PUBLISH. This
    // test also guards both dereferences of packet_id below.
    if (qos == codec::QoS::AtMostOnce || !packet_id) return std::nullopt;
    codec::Properties props;
    // The result of adding the text is dropped on purpose: a text that cannot be added does not
    // hold back the acknowledgement.
    if (request_problem_information && !reason_string.empty()) {
        (void)props.add_string(codec::PropertyId::ReasonString, reason_string);
    }
    if (qos == codec::QoS::AtLeastOnce) {
        return codec::Packet(codec::PubackPacket{*packet_id, reason, std::move(props)});
    }
    // QoS 2 is all that remains here. In MQTT 5 a PUBREC with a code of 0x80 or above ends the
    // exchange, so no PUBREL follows it.
    return codec::Packet(codec::PubrecPacket{*packet_id, reason, std::move(props)});
}

}  // namespace quenlo::broker::client_handler::publish
