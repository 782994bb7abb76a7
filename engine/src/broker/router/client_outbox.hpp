#pragma once
// The sending end of one connection's bounded outbound channel, as the router
// sees it. The connection task owns the channel; the router only ever tries a
// send that does not wait. A QoS 1 or 2 copy that finds the channel full is
// pushed past its capacity instead of being parked or lost, and the router
// names the subscriber to the caller, whose publisher then holds back until
// the channel has drained (ChannelOutbox): a slow subscriber slows its
// publishers rather than making the broker drop what it acknowledged.
//
// Thread safety: try_send may be called from any thread at any time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>


namespace quenlo::broker::router {

struct OutgoingMessage;

// Pinning: the message keeps alive a read block much larger than itself,
// and the subscriber already keeps as many such blocks as it may; sent again
// with its bytes in buffers of their own, it is taken.
// Behind: taken (a QoS 0 copy), but the subscriber has fallen behind: the
// publisher should wait for it as for a QoS 1 or 2 copy past the capacity,
// rather than read messages that the subscriber's full channel would drop.
enum class SendResult { Sent, Full, Closed, Pinning, Behind };

// Identifies one registration of a client identifier, so that a connection
// that was taken over cannot unregister its successor.
using RegistrationId = std::uint64_t;

// What a publisher may be held back for: a subscriber's channel that took
// acknowledged messages past its hold, or a bridge's outbound queue past its
// own. The publishing connection waits until it has drained (or gives up on
// it after a while, and marks it stalled).
class PublisherHold {
public:
    virtual ~PublisherHold() = default;
    // Down to the mark where its publishers go on (or closed).
    virtual bool drained() const { return true; }
    virtual boost::asio::awaitable<void> wait_drained() { co_return; }
    // It drained nothing while a publisher waited for it: publishers stop
    // waiting for it until it takes messages again.
    virtual void mark_stalled() {}
    // It drained nothing while a publisher of QoS 0 copies waited for it a
    // short while: such publishers stop waiting for it.
    virtual void mark_lagging() {}
    // Messages it has passed on so far (a count that only grows), and whether
    // taking `taken` of them during such a wait keeps it out of lagging: it
    // took what the wait asked of it, and only other publishers' messages
    // kept it from draining. Default: no count, so never.
    virtual std::uint64_t taken() const { return 0; }
    virtual bool keeps_up(std::uint64_t taken) const {
        (void)taken;
        return false;
    }
};

class ClientOutbox : public PublisherHold {
public:
    // Puts the message into the channel when there is room; never waits.
    // On Full, Closed or Pinning the message is left unchanged for the caller.
    virtual SendResult try_send(OutgoingMessage& message) = 0;
    // For a QoS 1 or 2 message after a Full try_send: queues it past the
    // channel's capacity (Sent), or refuses (Full) when the subscriber has
    // stopped draining, so the message takes the offline path; Pinning as
    // for try_send.
    virtual SendResult send_past_capacity(OutgoingMessage& message) {
        (void)message;
        return SendResult::Full;
    }

    // A newer connection registered the same client identifier: the
    // connection behind this outbox should leave. Called once, by the router,
    // with no lock held.
    virtual void take_over() {}
    // A message for the client was written to its offline queue while it is
    // connected (stores_exactly_once): the connection takes it from there.
    virtual void stored_for_it() {}

    // The registration the outbox belongs to: kept here rather than beside
    // it so that a connection's registration is one object. Read and written
    // only under the registry's lock.
    RegistrationId registration() const { return registration_; }
    void set_registration(RegistrationId id) { registration_ = id; }

    // QoS 1 and 2 copies that found the channel full with no storage to park
    // them in: lost. The first loss starts an overflow episode; the next copy
    // that gets through, or the end of the registration, ends it with one
    // warning that gives the count (warn_lost).
    void count_lost() { lost_.fetch_add(1, std::memory_order_relaxed); }
    // The losses of the episode, which ends here (0: none).
    std::uint64_t take_lost() {
        return lost_.load(std::memory_order_relaxed) == 0 ? 0 : lost_.exchange(0, std::memory_order_relaxed);
    }
    // The connection is another broker's bridge: what came in over a bridge
    // is not sent on to it. One that declared itself a bridge in its CONNECT
    // does not get its own messages back either; one known only by its
    // client identifier may be waiting for them. Set before the outbox is
    // registered.
    // The client's session outlives its connection in a store that keeps it
    // on disk: QoS 2 copies go to its offline queue, and the connection sends
    // them from there, so that each is on disk from its publisher's
    // acknowledgement on. Set before the outbox is registered.
    bool stores_exactly_once() const { return stores_exactly_once_; }
    void set_stores_exactly_once(bool stores) { stores_exactly_once_ = stores; }
    bool bridge_peer() const { return bridge_peer_; }
    bool declared_bridge() const { return declared_bridge_; }
    void set_bridge_peer(bool peer, bool declared = false) {
        bridge_peer_ = peer;
        declared_bridge_ = peer && declared;
    }

private:
    RegistrationId registration_ = 0;
    std::atomic<std::uint64_t> lost_{0};
    bool bridge_peer_ = false;
    bool declared_bridge_ = false;
    bool stores_exactly_once_ = false;
};

// The one warning of an overflow episode that lost `lost` copies.
void warn_lost(std::string_view client_id, std::uint64_t lost);

// The subscribers (and bridges) that took a message past their capacity
// while one message was routed: the publisher should wait for them.
using SlowSubscribers = std::vector<std::shared_ptr<PublisherHold>>;

// What each of the subscribers a publisher waits for had taken when its wait
// began.
using TakenCounts = std::vector<std::pair<const PublisherHold*, std::uint64_t>>;
TakenCounts taken_counts(const SlowSubscribers& slow);

// A publisher's wait for QoS 0 copies ran out. The subscribers that took what
// it asked of them since `before` (PublisherHold::keeps_up), and any found
// after it began, stay in `slow` to be waited for anew; the others are marked
// lagging and leave it. Returns the counts the new wait begins from.
TakenCounts keep_draining(SlowSubscribers& slow, const TakenCounts& before);

}  // namespace quenlo::broker::router
