#pragma once
// The broker's single message router, shared by every connection task, the
// $SYS publisher, the bridges and the storage clean-up.
//
// A connection registers its outbound channel after CONNACK and unregisters
// it in its clean-up; subscriptions are added and removed through the router;
// every accepted PUBLISH is routed: the retained store is updated, the
// matching subscriptions are found, one member of each share group is picked
// by round robin, and one non-waiting send is tried per subscriber. A QoS 1
// or 2 copy for a full channel is queued past its capacity and the caller is
// told to hold its publisher back (client_outbox.hpp); what cannot be sent
// to a connected subscriber otherwise (a closed or stalled channel, the rate
// limit) or is for an offline one goes to the subscriber's offline queue
// (QoS above 0 only); the message is then offered to the bridges.
//
// The router itself never waits. The memory backend is changed in place; the
// file backend's writes come back as StorageWrites, which the caller awaits
// (async_routing.hpp wraps this for coroutines).
//
// Shared state and its discipline:
//   subscriptions, clients          one published snapshot (SubscriptionRegistry):
//                                   lock-free reads, one writer mutex
//   delivery slots                  cells beside the snapshot, read as of its
//                                   version (slot_table.hpp), same writer mutex
//   retained messages               std::shared_mutex (or the memory backend's own map)
//   change-only states              std::shared_mutex, held only around the map access
//   echo key, rate limit, bridge    atomics / a small mutex, read once per message
// No lock is held across a channel send or a storage call.
//
// Thread safety: every member may be called from any thread at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/router/bridge_hook.hpp"
#include "broker/router/client_outbox.hpp"
#include "broker/router/outgoing_message.hpp"
#include "broker/router/snapshot_cell.hpp"
#include "broker/router/subscription_registry.hpp"
#include "broker/router/storage_writes.hpp"
#include "broker/storage/client_session.hpp"
#include "broker/storage/retained_message.hpp"
#include "broker/storage/stored_time.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::config {
struct BrokerConfig;
}
namespace quenlo::broker::storage {
class BrokerStorage;
class MemoryBackend;
}

namespace quenlo::broker::router {

struct SubscribeRequest {
    std::optional<std::uint64_t> flow_id;
    std::string client_id;
    std::string filter;  // as the client sent it; may begin with "$share/{group}/"
    std::optional<std::uint32_t> subscription_id;
    bool no_local = false;
    bool retain_as_published = false;
    codec::ProtocolVersion protocol_version = codec::ProtocolVersion::V5;
    bool change_only = false;
    codec::QoS qos = codec::QoS::AtMostOnce;  // granted
    std::uint8_t retain_handling = 0;
};

class MessageRouter {
public:
    // `wall_now` stamps and expires retained messages, and stamps when a
    // routed message expires.
    explicit MessageRouter(std::shared_ptr<storage::BrokerStorage> storage = nullptr,
                           storage::NowFn wall_now = storage::system_now);
    ~MessageRouter();
    MessageRouter(const MessageRouter&) = delete;
    MessageRouter& operator=(const MessageRouter&) = delete;

    // ---- settings (also changed by a configuration reload)
    void set_echo_suppression_key(std::optional<std::string> key);
    void set_max_outbound_rate(std::uint32_t messages_per_second);  // 0: no limit
    // The settings in force now: the key only while echo suppression is on.
    std::optional<std::string> echo_suppression_key() const;
    std::uint32_t max_outbound_rate() const { return max_outbound_rate_.load(std::memory_order_relaxed); }
    void set_bridge_manager(std::weak_ptr<BridgeHook> bridges);
    // Takes the echo-suppression key (present only when enabled) and the
    // outbound rate limit from a configuration, at creation and on reload.
    void apply_config(const config::BrokerConfig& config);

    // ---- connections
    // From the end of this call on, messages for the client reach `outbox`.
    // A registration of the same identifier by an older connection is taken
    // over: its outbox's take_over() runs (on this thread, no lock held).
    RegistrationId register_client(std::string client_id, std::shared_ptr<ClientOutbox> outbox);
    // Keep subscriptions: the records stay and messages for the client go to
    // its offline queue; otherwise every record of the client is removed.
    // With `only`, a registration that was taken over meanwhile is left alone.
    // False: there was no such registration (nothing changed).
    bool unregister_client(std::string_view client_id, bool keep_subscriptions,
                           std::optional<RegistrationId> only = std::nullopt);
    bool is_connected(std::string_view client_id) const { return registry_.is_registered(client_id); }
    // What the router keeps of a session that ended, while its client is not
    // registered: its subscriptions and its change-only state. True when it
    // held subscriptions. Costs no lock when there is nothing to forget.
    bool forget_session(std::string_view client_id);

    // ---- subscriptions
    // True when a record was added, false when the client's record of the
    // same filter, flow and share group was replaced; a retain handling above
    // 2 is refused.
    Result<bool> subscribe(const SubscribeRequest& request);
    // Removes the client's record of this filter and flow; a "$share/{g}/"
    // filter removes only the record of share group g.
    bool unsubscribe(std::string_view client_id, std::string_view filter, std::optional<std::uint64_t> flow_id);
    // Drops the client's records bound to the flow; returns the filters that lost one.
    std::vector<std::string> remove_flow_subscriptions(std::string_view client_id, std::uint64_t flow_id);
    // Quota queries. `filter` is the actual filter (no "$share/" prefix).
    bool client_has_subscription(std::string_view client_id, std::string_view filter) const;
    std::size_t client_subscription_count(std::string_view client_id) const;
    // Number of distinct filters subscribed.
    std::size_t subscription_count() const { return registry_.filter_count(); }

    // ---- routing (synchronous core; connection tasks use async_routing.hpp)
    // Updates the retained store when the retain flag is set, then deliver().
    [[nodiscard]] StorageWrites route(codec::PublishPacket publish, std::optional<std::string_view> sender,
                                      bool forward_to_bridges, SlowSubscribers* slow = nullptr);
    // Delivers one accepted PUBLISH to every matching subscription and offers
    // it to the bridges. `sender` is the publishing client (for No Local),
    // absent for wills, $SYS and bridged messages. `forward_to_bridges` false
    // says the message came in over a bridge: it is offered to no bridge and
    // not delivered to another broker's bridge (a bridge-peer outbox) other
    // than its sender, so that no message goes round between brokers. The retained store is not
    // touched. Returns what the file backend still has to write. A QoS 1 or 2
    // copy for a connected subscriber whose channel is full goes past the
    // channel's capacity; such subscribers are added to `slow` when given.
    [[nodiscard]] StorageWrites deliver(codec::PublishPacket publish, std::optional<std::string_view> sender,
                                        bool forward_to_bridges, SlowSubscribers* slow = nullptr);
    // Parks one message in the client's offline queue at its QoS (nothing
    // for QoS 0 or without storage): for what a channel could not take.
    [[nodiscard]] StorageWrites queue_for_offline_client(const OutgoingMessage& message, std::string_view client_id);

    // ---- retained messages
    // Stores (non-empty payload) or deletes (empty payload) the topic's
    // retained message in the live set. "$SYS/" topics stay in memory only.
    [[nodiscard]] StorageWrites update_retained(const codec::PublishPacket& publish);
    bool has_retained(std::string_view topic) const;
    // Entries in the live set, expired ones included until they are removed.
    std::size_t retained_count() const;
    // Unexpired retained messages whose topic matches the filter, as PUBLISH
    // packets (QoS as stored, retain set, protocol form the caller's).
    std::vector<codec::PublishPacket> retained_matching(std::string_view filter) const;
    // The same messages as the store's own shared records, copied by pointer
    // only: what a subscription's replay walks while it sends them one by one.
    std::vector<std::shared_ptr<const storage::RetainedMessage>> retained_records(std::string_view filter) const;
    // Start-up with the file backend: the stored retained messages.
    void load_retained(std::vector<storage::RetainedMessage> messages);

    // ---- change-only delivery
    void restore_change_only_state(std::string_view client_id, storage::ChangeOnlyState state);
    std::optional<storage::ChangeOnlyState> change_only_state(std::string_view client_id) const;
    void forget_change_only_states(const std::vector<std::string>& client_ids);

    const SubscriptionRegistry& registry() const { return registry_; }
    SubscriptionRegistry& registry() { return registry_; }
    const std::shared_ptr<storage::BrokerStorage>& storage() const { return storage_; }
    // Offline-queue writes decided on and not yet finished (file backend).
    ParksInFlight& parks_in_flight() const { return *parks_in_flight_; }
    storage::SystemTime wall_now() const { return wall_now_(); }
    const storage::NowFn& wall_clock() const { return wall_now_; }

private:
    struct RouteContext;
    void deliver_to_slots(RouteContext& ctx, const SlotSet* exact, const SlotSet* all_topics) const;
    void deliver_full(RouteContext& ctx, const Matches& matches);
    void deliver_to_client(RouteContext& ctx, const Subscription& record);
    // `connected`: the client's outbox, told once the message is written.
    void park(const OutgoingMessage& message, std::string_view client_id, bool shared_group, StorageWrites& out,
              std::shared_ptr<ClientOutbox> connected = nullptr);
    void offer_to_bridges(const codec::PublishPacket& body, SlowSubscribers* slow);
    bool payload_unchanged(const Subscription& record, const codec::PublishPacket& body) const;
    void record_payload(const Subscription& record, const codec::PublishPacket& body);
    // The memory backend holding the retained set for `topic`, or nullptr
    // when the router's own map does.
    storage::MemoryBackend* retained_backend(std::string_view topic) const;

    SubscriptionRegistry registry_;
    std::shared_ptr<storage::BrokerStorage> storage_;
    storage::MemoryBackend* memory_ = nullptr;  // storage_'s memory backend, if that is what it is
    std::shared_ptr<ParksInFlight> parks_in_flight_ = std::make_shared<ParksInFlight>();
    storage::NowFn wall_now_;

    SnapshotCell<std::string> echo_key_;
    std::atomic<bool> echo_enabled_{false};
    std::atomic<std::uint32_t> max_outbound_rate_{0};

    mutable std::mutex bridge_mutex_;
    std::weak_ptr<BridgeHook> bridges_;
    std::atomic<bool> bridges_set_{false};

    // The live retained set when there is no memory backend; with one, only
    // the "$SYS/" topics, which are never written to storage.
    mutable std::shared_mutex retained_mutex_;
    std::unordered_map<std::string, std::shared_ptr<const storage::RetainedMessage>> retained_;

    mutable std::shared_mutex change_only_mutex_;
    std::unordered_map<std::string, storage::ChangeOnlyState> change_only_;
};

// The router for a broker configuration: echo-suppression key and outbound
// rate limit taken from it, bound to the storage when there is one.
std::shared_ptr<MessageRouter> create_router(const config::BrokerConfig& config,
                                             std::shared_ptr<storage::BrokerStorage> storage);

}  // namespace quenlo::broker::router
