/*
 * Builds the router, applies its settings and passes client and subscription changes on to the
 * registry, which holds the routing state. Settings live in atomics, so a reload can change them
 * while other threads route. Subscribing and unsubscribing split a shared filter in the same way,
 * so the registry gets the plain filter and the group name apart. Ending a session clears both the
 * registry's subscriptions and the change-only state kept here.
 */
#include "broker/router/message_router.hpp"

#include <fmt/format.h>

#include "broker/config/broker_config.hpp"
#include "broker/router/log_target.hpp"
#include "broker/storage/broker_storage.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::broker::router {

MessageRouter::MessageRouter(std::shared_ptr<storage::BrokerStorage> storage, storage::NowFn wall_now)
    : storage_(std::move(storage)), wall_now_(std::move(wall_now)) {
    // Tests the member, as the parameter has already been moved from. Storage is optional.
    if (storage_) memory_ = storage_->memory();
}

MessageRouter::~MessageRouter() = default;

std::shared_ptr<MessageRouter> create_router(const config::BrokerConfig& config,
                                             std::shared_ptr<storage::BrokerStorage> storage) {
    auto router = std::make_shared<MessageRouter>(std::move(storage));
    // Done before the pointer is returned, so no other thread can route with the default settings
    // first.
    router->apply_config(config);
    return router;
}

// The settings are stored one after the other, so a message routed during a reload may meet the
// new key with the old rate.
void MessageRouter::apply_config(const config::BrokerConfig& config) {
    set_echo_suppression_key(config.echo_suppression_config.enabled
                                 ? std::optional<std::string>(config.echo_suppression_config.property_key)
                                 : std::nullopt);
    set_max_outbound_rate(config.max_outbound_rate_per_client);
}

void MessageRouter::set_echo_suppression_key(std::optional<std::string> key) {
    if (key) {
        // The key goes in before the flag is raised, so a thread that sees the flag finds the key
        // already stored.
        echo_key_.store(std::make_shared<const std::string>(std::move(*key)));
        echo_enabled_.store(true, std::memory_order_release);
    } else {
        // Clearing runs the other way round: the flag drops first, then the key goes.
        echo_enabled_.store(false, std::memory_order_release);
        echo_key_.store(nullptr);
    }
}

std::optional<std::string> MessageRouter::echo_suppression_key() const {
    if (!echo_enabled_.load(std::memory_order_acquire)) return std::nullopt;
    auto key = echo_key_.load();
    // The key may be cleared between the two loads, so a null key counts as suppression being off.
    return key ? std::optional<std::string>(*key) : std::nullopt;
}

void MessageRouter::set_max_outbound_rate(std::uint32_t messages_per_second) {
    // Relaxed is enough, as the number stands alone and publishes no other data.
    max_outbound_rate_.store(messages_per_second, std::memory_order_relaxed);
}

void MessageRouter::set_bridge_manager(std::weak_ptr<BridgeHook> bridges) {
    std::lock_guard lock(bridge_mutex_);
    bridges_ = std::move(bridges);
    // An empty or already expired pointer clears the flag. It reflects the moment of this call, so
    // a set flag does not prove that the manager is still alive.
    bridges_set_.store(!bridges_.expired(), std::memory_order_release);
}

RegistrationId MessageRouter::register_client(std::string client_id, std::shared_ptr<ClientOutbox> outbox) {
    return registry_.register_client(std::move(client_id), std::move(outbox));
}

// Passing the id that register_client returned keeps a connection that was taken over from
// removing its successor when it ends.
bool MessageRouter::unregister_client(std::string_view client_id, bool keep_subscriptions,
                                      std::optional<RegistrationId> only) {
    return registry_.unregister_client(client_id, keep_subscriptions, only);
}

// The result tells whether subscriptions were removed; dropping change-only state alone still
// returns false.
bool MessageRouter::forget_session(std::string_view client_id) {
    bool subscribed = false;
    // Held in a local so that info stays valid while it is read.
    const std::shared_ptr<const RoutingState> state = registry_.snapshot();
    if (const ClientInfo* info = state->client(client_id); info && !info->subscriptions.empty()) {
        // The snapshot may be out of date by now, so the result comes from what the registry
        // really removed.
        subscribed = !registry_.remove_unregistered({std::string(client_id)}).empty();
        if (subscribed) QLOG_DEBUG(kTarget, fmt::format("Removed the subscriptions of an ended session of {}", client_id));
    }
    const std::string id(client_id);
    {
        // Looks under the shared lock first, so a client without an entry does not hold up other
        // readers.
        std::shared_lock lock(change_only_mutex_);
        if (!change_only_.contains(id)) return subscribed;
    }
    // A shared lock cannot be upgraded, so it is released and the exclusive one taken. If another
    // thread erased the entry in between, the erase does nothing.
    std::unique_lock lock(change_only_mutex_);
    change_only_.erase(id);
    return subscribed;
}

// Yields true for a new subscription and false when an existing one was updated; an error means
// retain_handling was above 2 and nothing changed.
Result<bool> MessageRouter::subscribe(const SubscribeRequest& request) {
    if (request.retain_handling > 2)
        return fail(MqttError::protocol(
            fmt::format("Invalid retain_handling value: {} (must be 0, 1, or 2)", request.retain_handling)));
    // For example, $share/g0/common/5 gives the group g0 and the filter common/5.
    const codec::SharedSubscription split = codec::split_shared_subscription(request.filter);
    Subscription record;
    record.flow_id = request.flow_id;
    record.client_id = request.client_id;
    if (split.share_name) record.share_group = std::string(*split.share_name);
    record.subscription_id = request.subscription_id;
    record.no_local = request.no_local;
    record.retain_as_published = request.retain_as_published;
    record.protocol_version = request.protocol_version;
    record.change_only = request.change_only;
    record.qos = request.qos;
    record.retain_handling = request.retain_handling;
    // Affects just the wording of the log line. It is worked out whether or not debug logging is
    // on.
    const bool wildcard = is_wildcard_filter(split.filter);
    const bool added = registry_.subscribe(split.filter, std::move(record));
    if (log::enabled(log::Level::Debug, kTarget)) {
        // The text is picked at run time, so fmt cannot check it while compiling: all four
        // variants must take the client id and then the filter.
        const char* text = added ? (wildcard ? "Client {} subscribed to wildcard {}" : "Client {} subscribed to {}")
                                 : (wildcard ? "Client {} updated wildcard subscription to {}"
                                             : "Client {} updated subscription to {}");
        QLOG_DEBUG(kTarget, fmt::format(fmt::runtime(text), request.client_id, request.filter));
    }
    return added;
}

bool MessageRouter::unsubscribe(std::string_view client_id, std::string_view filter,
                                std::optional<std::uint64_t> flow_id) {
    const codec::SharedSubscription split = codec::split_shared_subscription(filter);
    std::optional<std::string> group;
    // The group is part of a record's identity, so leaving common/5 does not end a subscription
    // made through $share/g0/common/5.
    if (split.share_name) group = std::string(*split.share_name);
    const bool removed = registry_.unsubscribe(client_id, split.filter, group, flow_id);
    if (removed) QLOG_DEBUG(kTarget, fmt::format("Client {} unsubscribed from {}", client_id, filter));
    return removed;
}

std::vector<std::string> MessageRouter::remove_flow_subscriptions(std::string_view client_id, std::uint64_t flow_id) {
    std::vector<std::string> filters = registry_.remove_flow(client_id, flow_id);
    if (!filters.empty())
        QLOG_DEBUG(kTarget, fmt::format("Removed {} flow-bound subscriptions for client {} flow {}", filters.size(),
                                        client_id, flow_id));
    return filters;
}

// The filter is not split here, so a shared subscription is looked up without its prefix, as
// common/5.
bool MessageRouter::client_has_subscription(std::string_view client_id, std::string_view filter) const {
    return registry_.has_subscription(client_id, filter);
}

std::size_t MessageRouter::client_subscription_count(std::string_view client_id) const {
    return registry_.subscription_count(client_id);
}

}  // namespace quenlo::broker::router
