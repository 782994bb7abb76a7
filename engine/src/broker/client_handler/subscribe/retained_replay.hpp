#pragma once
// The retained messages a connection owes its new subscriptions. The
// connection sends them itself after the SUBACK, as its stream takes them:
// QoS 0 copies as fast as the socket accepts them, QoS 1 and 2 copies as the
// client's Receive Maximum allows. Nothing is dropped for want of room, and a
// replay of any size holds one pointer per message until it is sent: the
// store's own shared records, each turned into its PUBLISH only when its turn
// comes.
//
// Order: the live messages that the outbound channel holds when a replay's
// records are taken were routed before them, so they are taken out of the
// channel with the replay and go first; what the channel receives later goes
// after the replay. A publisher's messages on one topic keep their order.
//
//   ReplayQueue replays([&](auto& out) { rx.try_receive_many(out, rx.size()); });
//   replays.start(router, "a/#", QoS::AtLeastOnce, version, subscription_id);
//   while (auto m = replays.next(now)) send(*m);
//
// Thread safety: none (one connection's task).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "broker/router/outgoing_message.hpp"
#include "broker/storage/stored_time.hpp"
#include "codec/qos.hpp"

namespace quenlo::broker::router {
class MessageRouter;
}
namespace quenlo::broker::storage {
struct RetainedMessage;
}

namespace quenlo::broker::client_handler::subscribe {

class ReplayQueue {
public:
    // Moves what the connection's outbound channel holds into the vector.
    using TakeLive = std::function<void(std::vector<router::OutgoingMessage>&)>;

    explicit ReplayQueue(TakeLive take_live = {}) : take_live_(std::move(take_live)) {}

    // Queues the filter's retained messages as the store holds them now, at
    // the smaller of their QoS and `granted`, with the Subscription Identifier.
    void start(const router::MessageRouter& router, std::string_view filter, codec::QoS granted,
               codec::ProtocolVersion version, std::optional<std::uint32_t> subscription_id);

    bool empty() const { return replays_.empty(); }

    // The next message to send, in order; none once every replay is done. A
    // retained message that has expired by `now` is skipped; the others carry
    // what is left of their expiry interval.
    std::optional<router::OutgoingMessage> next(storage::SystemTime now);

private:
    struct Replay {
        std::vector<router::OutgoingMessage> live;  // taken from the channel before the records
        std::vector<std::shared_ptr<const storage::RetainedMessage>> records;
        std::size_t next_live = 0;
        std::size_t next_record = 0;
        codec::QoS granted = codec::QoS::AtMostOnce;
        codec::ProtocolVersion version = codec::ProtocolVersion::V5;
        std::optional<std::uint32_t> subscription_id;
    };

    TakeLive take_live_;
    std::vector<Replay> replays_;  // a vector: an idle connection's empty queue allocates nothing
};

}  // namespace quenlo::broker::client_handler::subscribe
