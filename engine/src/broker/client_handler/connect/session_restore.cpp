// The session of a connection that passed authentication: a new one, or the
// stored one resumed (its subscriptions re-authorised and re-made in the
// router), and after the CONNACK the in-flight exchanges it left open.
//
// A clean start, or a stored session that belongs to another user, discards
// the old session completely: its subscriptions leave the router and its
// queued and in-flight records leave storage, before the new one is stored.
// Only then can nothing of the old session reach the new one.

#include "broker/client_handler/client_handler.hpp"

#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/router/message_router.hpp"
#include "broker/storage/broker_storage.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "quenlo::broker::client_handler::connect";

std::string optional_text(const std::optional<std::uint32_t>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

asio::awaitable<Result<bool>> ClientHandler::restore_session(const codec::ConnectPacket& connect) {
    if (!ctx_->storage) co_return false;
    storage::BrokerStorage& store = *ctx_->storage;
    const std::string id = *client_id_;

    auto stored = co_await store.get_session(id);
    if (!stored) co_return fail(stored.error());

    bool resume = stored->has_value() && !connect.clean_start;
    if (resume && (*stored)->user_id != user_id_) {
        QLOG_WARN(kTarget, "Session user mismatch, discarding stored session",
                  {{"client_id", id},
                   {"session_user", (*stored)->user_id.value_or("None")},
                   {"current_user", user_id_.value_or("None")}});
        resume = false;
    }

    if (!resume) {
        if (stored->has_value()) {
            for (const auto& [filter, sub] : (*stored)->subscriptions) {
                (void)sub;
                ctx_->router->unsubscribe(id, filter, std::nullopt);
            }
        }
        if (auto r = co_await store.remove_queued_messages(id); !r) co_return fail(r.error());
        if (auto r = co_await store.remove_all_inflight(id); !r) co_return fail(r.error());

        auto session = storage::ClientSession::create(id, true, session_expiry_);
        session.will_message = will_;
        if (connect.will) {
            session.will_delay_interval = connect.will->properties.will_delay_interval;
            QLOG_DEBUG(kTarget, fmt::format("Will message present with delay: {}",
                                            optional_text(session.will_delay_interval)));
        }
        session.receive_maximum = outbound_.receive_maximum();
        session.user_id = user_id_;
        QLOG_DEBUG(kTarget, fmt::format("Created new session with will_delay_interval: {}",
                                        optional_text(session.will_delay_interval)));
        // The store keeps this very record; the connection shares it.
        auto record = std::make_shared<const storage::ClientSession>(std::move(session));
        if (auto r = co_await store.store_session(record); !r) co_return fail(r.error());
        session_ = std::move(record);
        co_return false;
    }

    storage::ClientSession session = std::move(**stored);
    std::vector<std::string> dropped;
    for (const auto& [filter, sub] : session.subscriptions) {
        if (!co_await ctx_->auth->authorize_subscribe(id, user_id_, filter)) {
            QLOG_WARN(kTarget, "Dropping subscription on session restore: no longer authorized",
                      {{"client_id", id}, {"topic_filter", filter}});
            dropped.push_back(filter);
            continue;
        }
        router::SubscribeRequest request;
        request.client_id = id;
        request.filter = filter;
        request.subscription_id = sub.subscription_id;
        request.no_local = sub.no_local;
        request.retain_as_published = sub.retain_as_published;
        request.protocol_version = version_;
        request.change_only = sub.change_only;
        request.qos = sub.qos;
        request.retain_handling = sub.retain_handling;
        if (auto r = ctx_->router->subscribe(request); !r) co_return fail(r.error());
    }
    for (const auto& filter : dropped) {
        session.remove_subscription(filter);
        ctx_->router->unsubscribe(id, filter, std::nullopt);
    }
    ctx_->router->restore_change_only_state(id, session.change_only_state);

    session.will_message = will_;
    session.will_delay_interval =
        connect.will ? connect.will->properties.will_delay_interval : std::optional<std::uint32_t>();
    session.receive_maximum = outbound_.receive_maximum();
    session.user_id = user_id_;
    // The client's newest word on the session's lifetime counts.
    session.expiry_interval = session_expiry_;
    session.last_seen = storage::system_now();
    auto record = std::make_shared<const storage::ClientSession>(std::move(session));
    if (auto r = co_await store.store_session(record); !r) co_return fail(r.error());
    session_ = std::move(record);
    co_return true;
}

asio::awaitable<Result<void>> ClientHandler::resume_inflight() {
    if (!ctx_->storage) co_return Result<void>{};
    const std::string id = *client_id_;
    auto records = co_await ctx_->storage->get_inflight(id);
    if (!records) {
        QLOG_WARN("quenlo::broker::client_handler::publish",
                  fmt::format("failed to load inflight messages for {}: {}", id, records.error().to_string()));
        co_return Result<void>{};
    }
    for (auto& record : *records) {
        codec::PublishPacket publish = record.to_publish();
        publish.packet_id = record.packet_id;
        if (record.direction == storage::InflightDirection::Inbound) {
            if (record.phase == storage::InflightPhase::AwaitingPubrel) inbound_.hold(record.packet_id, publish);
            continue;
        }
        auto message = router::OutgoingMessage::from_publish(publish, version_);
        switch (record.phase) {
            case storage::InflightPhase::AwaitingPubrec: {
                outbound_.resume(record.packet_id, std::move(message), session::OutboundPhase::AwaitingPubrec);
                publish.dup = true;  // [MQTT-4.4.0-1]
                auto r = writer().append_publish(publish, std::nullopt);
                if (!r) co_return fail(r.error());
                break;
            }
            case storage::InflightPhase::AwaitingPubcomp:
                outbound_.resume(record.packet_id, std::move(message), session::OutboundPhase::AwaitingPubcomp);
                if (auto r = writer().append(codec::PubrelPacket{record.packet_id}); !r) co_return fail(r.error());
                break;
            case storage::InflightPhase::AwaitingPubrel: break;
        }
    }
    co_return Result<void>{};
}

}  // namespace quenlo::broker::client_handler
