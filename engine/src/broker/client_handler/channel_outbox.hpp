#pragma once
// The sending end of a connection's bounded outbound channel, as the router's
// ClientOutbox. The connection task creates its channel, keeps the receiver,
// and registers this with the router; the channel closes once the router and
// every other holder have let go of it.
//
//   auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(config.client_channel_capacity);
//   auto signals = std::make_shared<ConnectionSignals>();
//   router.register_client(client_id, std::make_shared<ChannelOutbox>(tx, signals));
//
// A take-over sets the signals' flag and wakes the connection: a newer
// connection of the client claims its session (session/session_holds.hpp),
// or, should one ever come, a second registration of its identifier.
//
// Back-pressure: a QoS 1 or 2 copy for a channel that holds kHeldBacklog
// messages (or is full) is queued past that mark, and the publishing
// connection holds back its next PUBLISH until the channel is down to half
// the mark (Sender::wait_drained). QoS 0 copies fill the channel up to its
// capacity: the mark bounds the memory that QoS 1 and 2 traffic keeps
// waiting for one subscriber, where the capacity bounds what is dropped. A
// subscriber that drains nothing for as long as a publisher will wait is
// marked stalled: its overflow then goes to the offline queue (within the
// queue limit) until the channel takes a message again.
//
// One hold over all of a broker's channels besides (BacklogHold): the QoS 1 and 2
// messages that channels hold past kHeldOwn each count against
// kAllHeldBacklog. Once all channels together hold that many, a channel that
// holds kHeldOwn refuses the next one like a channel at its own mark, and its
// publishers wait until it is down to half of kHeldOwn or all of them to half
// of kAllHeldBacklog. One backed-up subscriber (fan-in) may still keep
// kHeldBacklog messages waiting; 64 of them may not keep 64 times as many.
//
// QoS 0 copies fill the channel up to its capacity, and past that they are
// dropped. A QoS 0 copy that finds the channel at its hold mark still goes
// in, but asks its publisher to wait (SendResult::Behind) as for a QoS 1 or 2
// copy, so that publishers faster than their subscriber are read no faster
// than it takes their messages, instead of being read and dropped. A
// subscriber that does not drain to half the mark within a short wait is
// marked lagging: its QoS 0 copies then hold nobody back (and are dropped
// once its channel is full) until its channel is down to half the mark. One
// that took half the mark's worth meanwhile is not: it drains, and what kept
// it above the mark is its other publishers (fan-in), who then share its
// pace instead of having most of their copies dropped.
//
// Bytes: the channel holds at most ChannelBytes::limit bytes of messages (one
// message always fits; past the capacity, twice that), and what each channel
// holds past its first ChannelBytes::own bytes counts against a budget that
// all connections share. A message that finds the channel full by bytes is
// treated as for a full channel: QoS 0 is dropped, QoS 1 and 2 go past the
// capacity or to the offline queue. A message that keeps alive a read block
// much larger than itself, where the channel already keeps kKeptBlocks such
// blocks that this one is not among, is refused with Pinning: the router
// sends it again with its bytes in buffers of their own. A subscriber fed
// from a few publishers' read blocks takes their messages as they are.

#include <atomic>
#include <cstddef>
#include <memory>

#include "broker/router/client_outbox.hpp"
#include "broker/router/outgoing_message.hpp"
#include "runtime/byte_budget.hpp"
#include "runtime/channel.hpp"
#include "session/outbound_window.hpp"
#include "transport/read_wake.hpp"

namespace quenlo::broker::client_handler {

// What other tasks signal to a connection, in one allocation: its service's
// wake-up (which a readable stream notifies too), a take-over by a newer
// connection with the same client identifier, and a message written to the
// client's offline queue for it to send.
struct ConnectionSignals : transport::ReadWake {
    std::atomic<bool> taken_over{false};
    // The router wrote a message for the client to its offline queue, to be
    // sent from there (ClientOutbox::stores_exactly_once).
    std::atomic<bool> stored_for_it{false};
};

using OutboundChannel = runtime::Channel<router::OutgoingMessage>;

inline constexpr std::size_t kChannelBytes = std::size_t{4} << 20;
inline constexpr std::size_t kChannelOwnBytes = std::size_t{256} << 10;
inline constexpr std::size_t kAllChannelsBytes = std::size_t{1} << 30;
// QoS 1 and 2 messages a channel takes before their publishers are held back.
// Far more than keeps a subscriber's socket busy: each hold stops and later
// wakes every publisher to that subscriber, and holding many publishers
// (fan-in) at 512 cost a third of their throughput.
inline constexpr std::size_t kHeldBacklog = 4096;
// QoS 1 and 2 messages all channels together take past kHeldOwn each before
// their publishers are held back: at some 250 bytes a message of 64 payload
// bytes, about 8 MB. Above kHeldBacklog, so that one backed-up subscriber
// alone never reaches it.
inline constexpr std::size_t kAllHeldBacklog = 32768;
// What a channel holds outside that bound: a channel below it is never held
// back by the others' backlog, and holding back at it still keeps a
// subscriber's socket busy.
inline constexpr std::size_t kHeldOwn = 512;

// The byte bounds of connections' outbound channels.
struct ChannelBytes {
    // One connection's channel; and its QoS 1 and 2 messages in flight,
    // which the connection holds until the client acknowledges them.
    std::size_t limit = kChannelBytes;
    std::size_t own = kChannelOwnBytes;  // what a channel holds outside the shared budget
    // Shared by every channel made with these bounds: a broker's budget of
    // kAllChannelsBytes (null: none).
    std::shared_ptr<runtime::ByteBudget> shared;
};

OutboundChannel::ByteBound channel_bound(const ChannelBytes& bytes);
// The bound of a connection's QoS 1 and 2 messages in flight: ChannelBytes::limit
// bytes, and as for a channel, at most kKeptBlocks read blocks kept alive by
// messages much smaller (the others are copied into buffers of their own).
session::OutboundWindow<router::OutgoingMessage>::ByteBound in_flight_bound(const ChannelBytes& bytes);

using BacklogHold = OutboundChannel::SharedHold;
// A hold over the QoS 1 and 2 backlog of the channels made with it.
std::shared_ptr<BacklogHold> make_backlog_hold(std::size_t limit = kAllHeldBacklog, std::size_t own = kHeldOwn);

class ChannelOutbox final : public router::ClientOutbox {
public:
    using Sender = OutboundChannel::Sender;

    ChannelOutbox(Sender sender, std::shared_ptr<ConnectionSignals> signals)
        : sender_(std::move(sender)), signals_(std::move(signals)) {}

    router::SendResult try_send(router::OutgoingMessage& message) override {
        const bool at_most_once = message.qos == codec::QoS::AtMostOnce;
        const runtime::TrySend sent = at_most_once ? sender_.try_send(std::move(message))  // moved from only when Sent
                                                   : sender_.try_send_held(std::move(message));
        switch (sent) {
            case runtime::TrySend::Sent:
                if (stalled_.load(std::memory_order_relaxed)) stalled_.store(false, std::memory_order_relaxed);
                return at_most_once ? behind() : router::SendResult::Sent;
            case runtime::TrySend::Full: return router::SendResult::Full;
            case runtime::TrySend::Pins: return router::SendResult::Pinning;
            case runtime::TrySend::Closed: break;
        }
        return router::SendResult::Closed;
    }

    router::SendResult send_past_capacity(router::OutgoingMessage& message) override {
        if (stalled_.load(std::memory_order_relaxed)) return router::SendResult::Full;
        switch (sender_.push_past_capacity(std::move(message))) {
            case runtime::TrySend::Sent: return router::SendResult::Sent;
            case runtime::TrySend::Full: return router::SendResult::Full;
            case runtime::TrySend::Pins: return router::SendResult::Pinning;
            case runtime::TrySend::Closed: break;
        }
        return router::SendResult::Closed;
    }

    void take_over() override {
        signals_->taken_over.store(true, std::memory_order_release);
        signals_->wake.notify();
    }
    void stored_for_it() override {
        signals_->stored_for_it.store(true, std::memory_order_release);
        signals_->wake.notify();
    }

    bool drained() const override { return sender_.drained(); }
    boost::asio::awaitable<void> wait_drained() override { return sender_.wait_drained(); }
    // The subscriber made no progress while a publisher waited for it.
    void mark_stalled() override { stalled_.store(true, std::memory_order_relaxed); }
    bool stalled() const { return stalled_.load(std::memory_order_relaxed); }
    // The subscriber did not drain while a publisher of QoS 0 copies waited
    // for it a short while.
    void mark_lagging() override { lagging_.store(true, std::memory_order_relaxed); }
    // Half the hold is what a publisher's wait asks the channel to shed.
    std::uint64_t taken() const override { return sender_.taken(); }
    bool keeps_up(std::uint64_t taken) const override { return taken >= sender_.hold() / 2; }

    const Sender& sender() const { return sender_; }

private:
    // After a QoS 0 copy went in: whether its publisher should wait.
    router::SendResult behind() {
        const std::size_t queued = sender_.backlog();
        const std::size_t hold = sender_.hold();
        if (queued > hold) {
            return lagging_.load(std::memory_order_relaxed) ? router::SendResult::Sent : router::SendResult::Behind;
        }
        if (queued <= hold / 2 && lagging_.load(std::memory_order_relaxed)) lagging_.store(false, std::memory_order_relaxed);
        return router::SendResult::Sent;
    }

    Sender sender_;
    std::shared_ptr<ConnectionSignals> signals_;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> lagging_{false};
};

}  // namespace quenlo::broker::client_handler
