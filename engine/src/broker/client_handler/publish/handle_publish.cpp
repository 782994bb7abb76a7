// One PUBLISH from the client, checked in this order (the first that refuses
// decides): Receive Maximum, Topic Alias, validation, received counters,
// authorisation, maximum QoS, retained limits, sender stamping, message-rate
// limit; then the QoS 0/1/2 receive protocol. QoS 2 is routed at PUBREL
// (publish/acknowledgements.hpp).
//
//   step               refusal
//   receive maximum    DISCONNECT 0x93, connection ends
//   alias, validation  connection ends
//   retain unavailable DISCONNECT 0x9A, connection ends
//   authorisation      PUBACK/PUBREC 0x87 (QoS 0: nothing); "$SYS/" topics always
//   maximum QoS        PUBACK/PUBREC 0x9B
//   retained limits    PUBACK/PUBREC 0x97
//   rate limit         PUBACK/PUBREC 0x97
//
// A message the file backend could not store (the in-flight record of a QoS 2
// PUBLISH, a retained message, a copy for an offline subscriber) is never
// acknowledged as received: MQTT 5.0 gets PUBACK/PUBREC 0x97 when the disk is
// full and 0x80 otherwise, MQTT 3.1.1, which has no such codes, loses the
// connection. A QoS 2 message whose writes fail at PUBREL gets no PUBCOMP:
// the connection ends (DISCONNECT with the same code in MQTT 5.0) and the
// in-flight record stays for the PUBREL the client repeats.

#include "broker/client_handler/client_handler.hpp"

#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/client_handler/log_target.hpp"
#include "broker/client_handler/publish/publish_authorization.hpp"
#include "broker/client_handler/publish/publish_rules.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/router/async_routing.hpp"
#include "broker/router/message_router.hpp"
#include "broker/stats/broker_stats.hpp"
#include "broker/storage/broker_storage.hpp"
#include "codec/sender_properties.hpp"
#include "log/log.hpp"
#include "log/optional_debug.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

// The PUBACK or PUBREC with `reason` (QoS 0: nothing).
Outcome refusal(const codec::PublishPacket& publish, codec::ReasonCode reason, std::string_view text,
                bool problem_information) {
    if (auto ack = publish::publish_ack(publish, reason, text, problem_information))
        return Outcome::reply(std::move(*ack));
    return Outcome{};
}

}  // namespace

// A QoS 0 or 1 message to connected subscribers, under a provider that
// decides at once, is handled without a wait and so without a coroutine
// frame: the path of almost every message. What has to wait (a provider that
// does, QoS 2's in-flight record, a retained message's or an offline copy's
// write) is the rest of the handling, returned to be awaited.
ClientHandler::Handled ClientHandler::handle_publish(codec::PublishPacket publish) {
    Outcome outcome;
    if (!check_publish(publish, outcome)) return outcome;
    const std::optional<bool> allowed =
        publish::authorize_client_publish_now(*ctx_->auth, *client_id_, user_id_, publish.topic.view());
    if (!allowed) return authorize_then_publish(std::move(publish));
    if (!*allowed) {
        refuse_unauthorized(publish, outcome);
        return outcome;
    }
    return publish_allowed(std::move(publish));
}

asio::awaitable<Outcome> ClientHandler::authorize_then_publish(codec::PublishPacket publish) {
    if (!co_await publish::authorize_client_publish(*ctx_->auth, *client_id_, user_id_, publish.topic.view())) {
        Outcome refused;
        refuse_unauthorized(publish, refused);
        co_return refused;
    }
    co_return co_await finished(publish_allowed(std::move(publish)));
}

ClientHandler::Handled ClientHandler::publish_allowed(codec::PublishPacket publish) {
    Outcome outcome;
    if (!admit_publish(publish, outcome)) return outcome;
    if (publish.qos == codec::QoS::ExactlyOnce) return receive_qos2(std::move(publish));
    const codec::QoS qos = publish.qos;
    const std::uint16_t packet_id = publish.packet_id.value_or(0);
    // Routed before it is acknowledged: the PUBACK says the broker owns it.
    // QoS 0 acknowledges nothing, so refuses nothing: the storage logs a failed write.
    Now<Result<void>> routed = route_publish(std::move(publish));
    if (auto* done = std::get_if<Result<void>>(&routed)) {
        if (qos == codec::QoS::AtLeastOnce) acknowledge(packet_id, *done, outcome);
        return outcome;
    }
    return acknowledge_once_stored(qos, packet_id, std::get<1>(std::move(routed)));
}

asio::awaitable<Outcome> ClientHandler::acknowledge_once_stored(codec::QoS qos, std::uint16_t packet_id,
                                                                asio::awaitable<Result<void>> routing) {
    const Result<void> routed = co_await std::move(routing);
    Outcome outcome;
    if (qos == codec::QoS::AtLeastOnce) acknowledge(packet_id, routed, outcome);
    co_return outcome;
}

void ClientHandler::acknowledge(std::uint16_t packet_id, const Result<void>& routed, Outcome& outcome) const {
    if (routed) {
        outcome = Outcome::reply(codec::PubackPacket{packet_id});
    } else {
        not_stored(codec::QoS::AtLeastOnce, packet_id, routed.error(), outcome);
    }
}

// Receive Maximum, Topic Alias, validation, retain availability and the
// received counters: the checks before authorisation.
bool ClientHandler::check_publish(codec::PublishPacket& publish, Outcome& refused) {
    const std::string& id = *client_id_;
    if (publish.qos != codec::QoS::AtMostOnce && inbound_.full()) {
        QLOG_WARN(kPublishTarget, "Receive maximum exceeded",
                  {{"client_id", id},
                   {"inflight", std::to_string(inbound_.size())},
                   {"server_receive_maximum", std::to_string(inbound_.receive_maximum())}});
        refused = Outcome::end(MqttError::protocol("Client exceeded server receive maximum"),
                               codec::DisconnectPacket{codec::ReasonCode::ReceiveMaximumExceeded, {}});
        return false;
    }
    if (auto r = aliases_.resolve(publish); !r) {
        refused = Outcome::end(r.error());
        return false;
    }
    if (auto r = publish::validate_client_publish(publish); !r) {
        refused = Outcome::end(r.error());
        return false;
    }
    // The CONNACK said retained messages are not available: a retained
    // PUBLISH is refused rather than silently routed without being kept.
    if (publish.retain && !ctx_->config->retain_available) {
        QLOG_WARN(kPublishTarget, fmt::format("Client {} sent a retained PUBLISH while retain is unavailable", id));
        refused = Outcome::end(MqttError::protocol("Retain not supported"),
                               codec::DisconnectPacket{codec::ReasonCode::RetainNotSupported, {}});
        return false;
    }
    ctx_->stats->on_publish_received(publish.payload.size());
    return true;
}

void ClientHandler::refuse_unauthorized(const codec::PublishPacket& publish, Outcome& refused) {
    QLOG_WARN(kPublishTarget, fmt::format("Client {} (user: {}) not authorized to publish to topic: {}", *client_id_,
                                          log::optional_debug(user_id_), publish.topic.view()));
    if (publish.qos == codec::QoS::AtLeastOnce) QLOG_DEBUG(kPublishTarget, "Sending PUBACK with NotAuthorized");
    if (publish.qos == codec::QoS::ExactlyOnce) QLOG_DEBUG(kPublishTarget, "Sending PUBREC with NotAuthorized");
    refused = refusal(publish, codec::ReasonCode::NotAuthorized,
                      fmt::format("Not authorized to publish to topic: {}", publish.topic.view()),
                      request_problem_information_);
}

// Maximum QoS, retained limits, sender stamping and the message-rate limit:
// the steps after authorisation.
bool ClientHandler::admit_publish(codec::PublishPacket& publish, Outcome& refused) {
    const std::string& id = *client_id_;
    const config::BrokerConfig& cfg = *ctx_->config;
    if (auto r = publish::check_maximum_qos(publish, cfg, id)) {
        refused = refusal(publish, r->reason, r->reason_string, request_problem_information_);
        return false;
    }
    const router::MessageRouter& router = *ctx_->router;
    const publish::RetainedView retained{[&](std::string_view t) { return router.has_retained(t); },
                                         [&] { return router.retained_count(); }};
    if (auto r = publish::check_retained_limits(publish, cfg, id, retained)) {
        refused = refusal(publish, r->reason, r->reason_string, request_problem_information_);
        return false;
    }

    if (!stamp_ || !stamp_->for_user(user_id_)) stamp_ = std::make_unique<codec::SenderStamp>(user_id_, id);
    stamp_->apply(publish.properties);

    if (monitor_id_ && !ctx_->monitor->check_message(monitor_id_, id, publish.payload.size())) {
        QLOG_WARN(kPublishTarget, fmt::format("Message from {} dropped due to rate limit", id));
        refused =
            refusal(publish, codec::ReasonCode::QuotaExceeded, "Rate limit exceeded", request_problem_information_);
        return false;
    }
    return true;
}

// A message that could not be stored is refused in the acknowledgement's
// place (MQTT 5.0) or ends the connection (MQTT 3.1.1).
void ClientHandler::not_stored(codec::QoS qos, std::uint16_t packet_id, const MqttError& error,
                               Outcome& refused) const {
    if (qos == codec::QoS::AtLeastOnce) {
        QLOG_DEBUG(kPublishTarget,
                   fmt::format("QoS 1 message {} from {} not stored: {}", packet_id, *client_id_, error.to_string()));
    } else {
        QLOG_DEBUG(kPublishTarget,
                   fmt::format("failed to persist inbound inflight {}: {}", packet_id, error.to_string()));
    }
    if (version_ != codec::ProtocolVersion::V5) {
        refused = Outcome::end(error);
        return;
    }
    const auto code = publish::storage_refusal(error);
    if (auto ack =
            publish::publish_ack(qos, packet_id, code.reason, code.reason_string, request_problem_information_)) {
        refused = Outcome::reply(std::move(*ack));
    }
}

// Held, and its record stored, before the PUBREC: with the in-memory store
// at once, with the file store once the record is written.
ClientHandler::Handled ClientHandler::receive_qos2(codec::PublishPacket publish) {
    storage::MemoryBackend* records = records_now();
    if (ctx_->storage && !records) return store_received(std::move(publish));
    const std::uint16_t packet_id = publish.packet_id.value_or(0);
    if (records) {
        records->store_inflight(storage::InflightMessage::from_publish(
            publish, *client_id_, storage::InflightDirection::Inbound, storage::InflightPhase::AwaitingPubrel));
    }
    inbound_.hold(packet_id, std::move(publish));
    return Outcome::reply(codec::PubrecPacket{packet_id});
}

asio::awaitable<Outcome> ClientHandler::store_received(codec::PublishPacket publish) {
    const std::uint16_t packet_id = publish.packet_id.value_or(0);
    auto stored = co_await ctx_->storage->store_inflight(storage::InflightMessage::from_publish(
        publish, *client_id_, storage::InflightDirection::Inbound, storage::InflightPhase::AwaitingPubrel));
    if (!stored) {
        Outcome outcome;
        not_stored(codec::QoS::ExactlyOnce, packet_id, stored.error(), outcome);
        co_return outcome;
    }
    inbound_.hold(packet_id, std::move(publish));
    co_return Outcome::reply(codec::PubrecPacket{packet_id});
}

// A message that is not retained and reaches connected subscribers only, by
// far the most common, stores nothing: it is routed without a wait.
ClientHandler::Now<Result<void>> ClientHandler::route_publish(codec::PublishPacket publish) {
    if (publish.retain) return route_retained(std::move(publish));
    // A slow subscriber is rare: the busy state is made for one only when it shows.
    router::SlowSubscribers found;
    router::SlowSubscribers& slow = busy_ ? busy_->slow : found;
    const bool was_held = !slow.empty();
    const bool acknowledged = publish.qos != codec::QoS::AtMostOnce;
    router::StorageWrites writes =
        ctx_->router->deliver(std::move(publish), std::optional<std::string_view>(*client_id_),
                              bridge_peer_ == connect::BridgePeer::None, &slow);
    if (!was_held) hold_for(slow, found, acknowledged);
    if (writes.empty()) return Result<void>{};
    return router::apply_storage_writes(ctx_->router->storage(), std::move(writes));
}

asio::awaitable<Result<void>> ClientHandler::route_retained(codec::PublishPacket publish) {
    router::SlowSubscribers found;
    router::SlowSubscribers& slow = busy_ ? busy_->slow : found;
    const bool was_held = !slow.empty();
    const bool acknowledged = publish.qos != codec::QoS::AtMostOnce;
    auto routed =
        co_await router::route_message(*ctx_->router, std::move(publish), std::optional<std::string_view>(*client_id_),
                                       bridge_peer_ == connect::BridgePeer::None, &slow);
    if (!was_held) hold_for(slow, found, acknowledged);
    co_return routed;
}

// The subscribers a routing found slow hold this connection back from now on.
void ClientHandler::hold_for(router::SlowSubscribers& slow, router::SlowSubscribers& found, bool acknowledged) {
    if (slow.empty()) return;
    Busy& b = busy();
    if (&slow == &found) b.slow = std::move(found);
    b.held_since = ctx_->clock->mono();
    b.hold_acknowledged = acknowledged;
    b.slow_taken = router::taken_counts(b.slow);
}

}  // namespace quenlo::broker::client_handler
