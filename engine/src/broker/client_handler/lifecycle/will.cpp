// The will of a connection that ended without a DISCONNECT that discards it:
// published at once, or by a task of its own after the Will Delay Interval,
// or earlier when the session ends first [MQTT-3.1.3-9]. A delayed will is
// cancelled when the client connects again before it fires. Wills do not
// depend on storage: the handler keeps the CONNECT's will itself.

#include "broker/client_handler/client_handler.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/client_handler/lifecycle/delayed_wills.hpp"
#include "broker/client_handler/log_target.hpp"
#include "broker/client_handler/publish/publish_authorization.hpp"
#include "broker/router/async_routing.hpp"
#include "broker/router/message_router.hpp"
#include "codec/sender_properties.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> publish_delayed_will(std::shared_ptr<router::MessageRouter> router,
                                           std::shared_ptr<auth::AuthProvider> provider,
                                           std::optional<std::string> user_id, std::string client_id,
                                           codec::PublishPacket will, std::uint32_t delay_secs,
                                           std::shared_ptr<lifecycle::DelayedWills> wills, lifecycle::DelayedWills::Ticket ticket) {
    QLOG_DEBUG(kLifecycleTarget,
               fmt::format("Task started: waiting {} seconds before publishing will for {}", delay_secs, client_id));
    const bool cancelled = co_await ticket.cancelled.wait_for(std::chrono::seconds(delay_secs));
    wills->finish(client_id, ticket);
    if (cancelled) {
        QLOG_DEBUG(kLifecycleTarget,
                   fmt::format("Delayed will for {} cancelled: the client connected again", client_id));
        co_return;
    }
    const std::string topic = will.topic.str();
    if (!co_await publish::authorize_client_publish(*provider, client_id, user_id, topic)) {
        QLOG_WARN(kLifecycleTarget, fmt::format("Delayed will for {} denied for topic {}", client_id, topic));
        co_return;
    }
    QLOG_DEBUG(kLifecycleTarget, fmt::format("Task completed: publishing delayed will message for {}", client_id));
    co_await router::route_message(*router, std::move(will), std::nullopt, true);
}

}  // namespace

asio::awaitable<void> ClientHandler::publish_will(bool taken_over) {
    const std::string id = *client_id_;
    QLOG_DEBUG(kLifecycleTarget, fmt::format("Publishing will message for client {}", id));
    codec::PublishPacket publish = codec::will_to_publish(*will_);
    codec::stamp_sender_properties(publish.properties, user_id_, id);

    // The will waits for its delay, but not past the end of the session.
    std::optional<std::uint32_t> delay = will_->properties.will_delay_interval;
    const std::optional<std::uint32_t> session_end = session_ ? session_expiry_ : std::optional<std::uint32_t>(0);
    if (delay && session_end) delay = std::min(*delay, *session_end);
    if (delay) QLOG_DEBUG(kLifecycleTarget, fmt::format("Using will delay from session: {} seconds", *delay));

    if (!delay || *delay == 0) {
        QLOG_DEBUG(kLifecycleTarget, delay ? "Publishing will immediately (delay = 0)"
                                           : "Publishing will immediately (no delay specified)");
        if (!co_await publish::authorize_client_publish(*ctx_->auth, id, user_id_, publish.topic.view())) {
            QLOG_WARN(kLifecycleTarget, fmt::format("Will for {} denied for topic {}", id, publish.topic.view()));
            co_return;
        }
        co_await router::route_message(*ctx_->router, std::move(publish), std::nullopt, true);
        co_return;
    }

    if (taken_over) {
        // The connection that took over is the client coming back within the delay.
        QLOG_DEBUG(kLifecycleTarget, fmt::format("Delayed will for {} dropped: the session was taken over", id));
        co_return;
    }
    QLOG_DEBUG(kLifecycleTarget, fmt::format("Spawning task to publish will after {} seconds", *delay));
    auto wills = ctx_->delayed_wills;
    auto ticket = wills->add(id);
    runtime::spawn(co_await asio::this_coro::executor,
                   publish_delayed_will(ctx_->router, ctx_->auth, user_id_, id, std::move(publish), *delay, wills,
                                        std::move(ticket)));
    QLOG_DEBUG(kLifecycleTarget, fmt::format("Spawned delayed will task for {}", id));
}

}  // namespace quenlo::broker::client_handler
