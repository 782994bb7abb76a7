// Routing one PUBLISH: the fast path for plain QoS 0 traffic, the full path
// with per-subscriber rules, share groups, offline queueing and the bridge
// hand-off.
//
// The routed body shares the publisher's read block (a block grown for a
// large packet is never shared by a much smaller one: the read buffer copies
// it out). A subscriber that already keeps as many read blocks alive as it
// may refuses a message that keeps one more (SendResult::Pinning); the body
// is then copied once into buffers of its own, for every subscriber after.
//
// Fast path: a QoS 0, non-retained message to a topic that does not begin
// with "$", while no echo suppression is set, whose
// exact filter holds only simple records (and whose wildcard matches are none,
// or only simple "#" records): one unchanged copy per slot of the union of the
// two slot sets, so a client in both gets it once. Everything else takes the
// full path, which lists every matching record and applies, per record, No
// Local, echo suppression and change-only delivery. The outbound rate limit is
// the subscriber's connection's to keep (session/outbound_pace.hpp): a QoS 1
// or 2 message over it waits there, in order, for the next second.

#include <fmt/format.h>

#include <algorithm>

#include "broker/router/log_target.hpp"
#include "broker/router/message_router.hpp"
#include "broker/storage/broker_storage.hpp"
#include "codec/compact.hpp"
#include "log/log.hpp"

namespace quenlo::broker::router {
namespace {

// Tries the send (try_send, or send_past_capacity when `past`); a message
// refused for the block it keeps alive goes again with `compact()`'s body.
template <typename Compact>
SendResult send_to(ClientOutbox& outbox, OutgoingMessage& m, Compact&& compact, bool past = false) {
    auto send = [&] { return past ? outbox.send_past_capacity(m) : outbox.try_send(m); };
    SendResult sent = send();
    if (sent != SendResult::Pinning) return sent;
    m.body = compact();
    sent = send();
    return sent == SendResult::Pinning ? SendResult::Full : sent;
}

std::shared_ptr<const RoutedBody> compacted_body(const std::shared_ptr<const RoutedBody>& body) {
    if (!codec::pins_block(*body)) return body;
    return rebody(*body, codec::compacted(*body));
}
}  // namespace

struct MessageRouter::RouteContext {
    std::shared_ptr<const RoutedBody> body;
    std::optional<std::string_view> sender;
    std::shared_ptr<const RoutingState> state;
    std::shared_ptr<const std::string> echo_key;
    // The caller's result, built in place: a StorageWrites member here would
    // be cleared and moved for every message although it is almost always empty.
    StorageWrites& writes;
    SlowSubscribers* slow = nullptr;
    // The body's value bytes, weighed once for every copy (OutgoingMessage::bytes).
    std::uint32_t bytes = 0;

    // Names a subscriber the publisher should wait for, once.
    void hold_for(const std::shared_ptr<ClientOutbox>& outbox) {
        if (slow && std::find(slow->begin(), slow->end(), outbox) == slow->end()) slow->push_back(outbox);
    }

    OutgoingMessage copy(codec::QoS qos, bool retain, codec::ProtocolVersion version,
                         std::optional<std::uint32_t> subscription_id, std::optional<std::uint64_t> flow_id) const {
        OutgoingMessage m{body, qos, retain, version, subscription_id, flow_id};
        m.bytes = bytes;
        return m;
    }
    bool over_bridge = false;

    // The body in buffers of its own for backed-up subscribers, made on first
    // use and kept for those after. `body` stays as it is: what refers into
    // it while the message is routed stays valid.
    std::shared_ptr<const RoutedBody> compact_body;
    std::shared_ptr<const RoutedBody> compacted() {
        if (!compact_body) compact_body = compacted_body(body);
        return compact_body;
    }
};

StorageWrites MessageRouter::route(codec::PublishPacket publish, std::optional<std::string_view> sender,
                                   bool forward_to_bridges, SlowSubscribers* slow) {
    StorageWrites retained;
    if (publish.retain) retained = update_retained(publish);
    StorageWrites out = deliver(std::move(publish), sender, forward_to_bridges, slow);
    out.retained = std::move(retained.retained);
    return out;
}

StorageWrites MessageRouter::deliver(codec::PublishPacket publish, std::optional<std::string_view> sender,
                                     bool forward_to_bridges, SlowSubscribers* slow) {
    if (log::enabled(log::Level::Trace, kTarget))
        QLOG_TRACE(kTarget, forward_to_bridges
                                ? fmt::format("Routing message to topic: {}", publish.topic.view())
                                : fmt::format("Routing message locally (no bridge) to topic: {}", publish.topic.view()));
    StorageWrites writes;
    auto lease = registry_.lease();
    RouteContext ctx{make_routed_body(std::move(publish), &wall_now_), sender, std::move(lease.value), nullptr,
                     writes, slow};
    if (echo_enabled_.load(std::memory_order_acquire)) ctx.echo_key = echo_key_.load();
    ctx.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(codec::value_bytes(*ctx.body), UINT32_MAX));
    ctx.over_bridge = !forward_to_bridges;

    const codec::PublishPacket& body = *ctx.body;
    const std::string_view topic = body.topic.view();
    const SubscriptionIndex& index = ctx.state->index;
    const bool fast = !body.retain && body.qos == codec::QoS::AtMostOnce && (topic.empty() || topic.front() != '$') &&
                      !ctx.echo_key && !(ctx.over_bridge && ctx.sender);

    Matches matches;
    bool done = false;
    if (fast) {
        const FilterEntry* exact = index.exact_entry(topic);
        const SlotSet* exact_slots = exact ? exact->fast_slots() : nullptr;
        const SlotSet* all_topics = index.all_topics();
        if (exact_slots) {
            if (index.wildcard_empty() || all_topics) {
                deliver_to_slots(ctx, exact_slots, all_topics);
                done = true;
            } else {
                matches.push(exact);
                index.wildcard_matches(topic, matches);  // walked once, reused by the full path
                if (matches.size() == 1) deliver_to_slots(ctx, exact_slots, nullptr);
                else deliver_full(ctx, matches);
                done = true;
            }
        } else if (!exact && all_topics) {
            deliver_to_slots(ctx, nullptr, all_topics);
            done = true;
        }
    }
    if (!done) {
        index.match(topic, matches);
        deliver_full(ctx, matches);
    }
    if (forward_to_bridges) offer_to_bridges(body, slow);
    lease.value = std::move(ctx.state);
    registry_.end(std::move(lease));
    return writes;
}

void MessageRouter::deliver_to_slots(RouteContext& ctx, const SlotSet* exact, const SlotSet* all_topics) const {
    // RoutingState::connected_slot, with the table and version read once.
    const SlotTable& slots = *ctx.state->slots;
    const std::uint64_t version = ctx.state->version;
    SlotSet::for_each_in_union(exact, all_topics, [&](std::uint32_t slot) {
        const SlotEntry* entry = slots.at(slot, version).entry;
        if (!entry || (ctx.over_bridge && entry->outbox->bridge_peer())) return;
        OutgoingMessage m = ctx.copy(codec::QoS::AtMostOnce, false, codec::ProtocolVersion::V5, std::nullopt, std::nullopt);
        // A full channel loses QoS 0 copies silently.
        if (send_to(*entry->outbox, m, [&] { return ctx.compacted(); }) == SendResult::Behind) {
            ctx.hold_for(entry->outbox);
        }
    });
}

void MessageRouter::deliver_full(RouteContext& ctx, const Matches& matches) {
    // Share groups first. Groups of one name are merged across every matching
    // filter and get one delivery between them.
    bool any_group = false;
    for (std::size_t i = 0; i < matches.size() && !any_group; ++i) any_group = !matches[i].groups().empty();
    if (any_group) {
        struct Group {
            std::string_view name;
            std::vector<const Subscription*> members;
        };
        std::vector<Group> groups;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            for (const ShareGroup& g : matches[i].groups()) {
                auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.name == g.name; });
                if (it == groups.end()) it = groups.insert(groups.end(), Group{g.name, {}});
                for (const SubscriptionPtr& m : g.members) it->members.push_back(m.get());
            }
        }
        for (const Group& g : groups) {
            const Subscription& first = *g.members.front();
            std::vector<const Subscription*> online;
            for (const Subscription* m : g.members)
                if (ctx.state->connected(*m)) online.push_back(m);
            if (!online.empty()) {
                if (!first.group_counter) continue;
                const std::uint64_t n = first.group_counter->fetch_add(1, std::memory_order_relaxed);
                deliver_to_client(ctx, *online[n % online.size()]);
                continue;
            }
            // Nobody of the group is connected: park the message with its first member.
            const codec::QoS qos = codec::min_qos(ctx.body->qos, first.qos);
            if (!storage_ || qos == codec::QoS::AtMostOnce) continue;
            OutgoingMessage m = ctx.copy(qos, first.retain_as_published && ctx.body->retain, first.protocol_version,
                                         first.subscription_id, first.flow_id);
            park(m, first.client_id, true, ctx.writes);
        }
    }
    for (std::size_t i = 0; i < matches.size(); ++i)
        for (const SubscriptionPtr& r : matches[i].plain()) deliver_to_client(ctx, *r);
}

void MessageRouter::deliver_to_client(RouteContext& ctx, const Subscription& record) {
    const codec::PublishPacket& body = *ctx.body;
    if (record.no_local && ctx.sender && *ctx.sender == record.client_id) {
        QLOG_TRACE(kTarget, fmt::format("Skipping delivery to {} due to No Local flag", record.client_id));
        return;
    }
    if (ctx.echo_key) {
        const auto origin = body.properties.first_user_property(*ctx.echo_key);
        if (origin && origin->view() == record.client_id) {
            QLOG_TRACE(kTarget, fmt::format("Skipping echo delivery to {}", record.client_id));
            return;
        }
    }
    if (record.change_only && payload_unchanged(record, body)) {
        QLOG_TRACE(kTarget, fmt::format("Skipping change-only delivery to {} - payload unchanged for topic {}",
                                        record.client_id, body.topic.view()));
        return;
    }

    const SlotEntry* entry = ctx.state->connected(record);
    const bool bridge_peer = entry && entry->outbox->bridge_peer();
    if (ctx.over_bridge && bridge_peer) {
        // Only a bridge's own message may go back to it, and only to one
        // known by its client identifier alone, which may be waiting for the
        // echo. One that said it is a bridge would take it for a new message.
        const bool own = ctx.sender && *ctx.sender == record.client_id;
        if (!own || entry->outbox->declared_bridge()) return;
    }
    const codec::QoS qos = codec::min_qos(body.qos, record.qos);
    // Another broker's bridge keeps the retain flag, as Retain As Published would.
    OutgoingMessage m = ctx.copy(qos, (record.retain_as_published || bridge_peer) && body.retain,
                                 record.protocol_version, record.subscription_id, record.flow_id);

    if (!entry) {
        if (!storage_) {
            QLOG_DEBUG(kTarget,
                       fmt::format("No storage configured, cannot queue message for offline client {}", record.client_id));
            return;
        }
        if (qos != codec::QoS::AtMostOnce) park(m, record.client_id, false, ctx.writes);
        return;
    }

    // A QoS 2 copy for a session the file store keeps goes through the store
    // while its client is connected too: on disk before the publisher hears
    // that the message is safe, and sent from there.
    if (qos == codec::QoS::ExactlyOnce && entry->outbox->stores_exactly_once() && storage_ && !memory_) {
        park(m, record.client_id, false, ctx.writes, entry->outbox);
        return;
    }

    SendResult sent = send_to(*entry->outbox, m, [&] { return ctx.compacted(); });
    if (sent == SendResult::Behind) {
        ctx.hold_for(entry->outbox);
        sent = SendResult::Sent;
    }
    // An acknowledged message is not dropped for a subscriber that is only
    // slow: it goes past the capacity, and the publisher waits for the drain.
    if (sent == SendResult::Full && qos != codec::QoS::AtMostOnce) {
        sent = send_to(*entry->outbox, m, [&] { return ctx.compacted(); }, true);
        if (sent == SendResult::Sent) ctx.hold_for(entry->outbox);
    }
    if (sent == SendResult::Sent) {
        if (record.change_only) record_payload(record, body);
        if (const std::uint64_t lost = entry->outbox->take_lost()) warn_lost(record.client_id, lost);
        return;
    }
    if (qos == codec::QoS::AtMostOnce) return;
    if (!storage_) {
        QLOG_DEBUG(kTarget, "Client queue is full and storage is unavailable", {{"client_id", record.client_id}});
        entry->outbox->count_lost();
        return;
    }
    park(m, record.client_id, false, ctx.writes);
}

StorageWrites MessageRouter::queue_for_offline_client(const OutgoingMessage& message, std::string_view client_id) {
    StorageWrites out;
    if (storage_ && message.qos != codec::QoS::AtMostOnce) park(message, client_id, false, out);
    return out;
}

void MessageRouter::park(const OutgoingMessage& message, std::string_view client_id, bool shared_group,
                         StorageWrites& out, std::shared_ptr<ClientOutbox> connected) {
    auto queued = storage::QueuedMessage::from_publish(message.to_publish(&wall_now_), std::string(client_id), message.qos,
                                                       message.sent_as, wall_now_());
    if (memory_) {
        memory_->queue_message(std::move(queued));
        if (!shared_group) QLOG_DEBUG(kTarget, fmt::format("Queued message for client {}", client_id));
        return;
    }
    out.queued.push_back(
        QueuedWrite{std::move(queued), shared_group, parks_in_flight_->take(client_id), std::move(connected)});
}

void MessageRouter::offer_to_bridges(const codec::PublishPacket& body, SlowSubscribers* slow) {
    // The hook is set once, before any message is routed (the flag publishes
    // it), so every routing thread reads it without taking the mutex.
    if (!bridges_set_.load(std::memory_order_acquire)) return;
    if (std::shared_ptr<BridgeHook> bridges = bridges_.lock()) bridges->handle_outgoing(body, slow);
}

}  // namespace quenlo::broker::router
