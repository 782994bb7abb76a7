#pragma once
// A bridge's one sender: takes the mapped messages of its PendingQueue in
// order and publishes them over the bridge client's current connection,
// with at most the remote broker's Receive Maximum of QoS 1 and 2 messages
// (and kInFlightMessages, and kInFlightBytes of them) unacknowledged at once.
//
//   OutboundSender sender(name, client, queue, counters);
//   spawn(executor, sender.run(stop));        // until `stop` triggers
//   sender.wake();                            // a connection was made
//   sender.check_progress(now);               // once a second, from the watch
//
// Every QoS 1 and 2 message stays here until the remote broker acknowledges
// it (PUBACK, PUBCOMP, or a refusal, which is logged once per connection).
// When the connection ends first, the messages it had in flight go again,
// first and in their order, over the next connection, whichever broker it
// reaches, under the packet identifiers they went out with: the client holds
// each exchange where it stood and says what goes
// (MqttClient::resume_publish). With the session resumed that is the PUBLISH
// marked DUP, or, for a QoS 2 message whose PUBREC came, its PUBREL: the
// remote has it already. Without, the PUBLISH afresh.
//
// The sender publishes through the client's connection directly, each
// message opened in the client's window (MqttClient::open_publish) rather
// than through publish(): no time-out, and no copy in the client's window
// that its own resend would send a second time.
//
// A remote broker that acknowledges nothing for kStalledAfter while
// messages are in flight is warned about once (check_progress); the window
// holds the rest back, the queue then holds the publishers back.
//
// Thread safety: run() is one task; wake() and check_progress() may be
// called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "broker/bridge/pending_queue.hpp"
#include "client/mqtt_client.hpp"
#include "codec/packet.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/shutdown_signal.hpp"

namespace quenlo::client::direct {
class Connection;
}

namespace quenlo::broker::bridge {

// Ample to keep a remote broker's socket busy, also where it allows 65 535
// (every MQTT 3.1.1 broker): each message in flight costs its entries here
// and in the client, and keeps the read block it was cut from alive, all of
// which a bridge that holds its publishers back adds to what they cost.
inline constexpr std::size_t kInFlightMessages = 4096;
inline constexpr std::size_t kInFlightBytes = std::size_t{8} << 20;
// The most one write carries.
inline constexpr std::size_t kBatchPackets = 256;
inline constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
inline constexpr std::chrono::seconds kStalledAfter{10};

// What the sender adds to: the bridge's own counters.
struct SentCounters {
    std::atomic<std::uint64_t>& messages;
    std::atomic<std::uint64_t>& bytes;
};

class OutboundSender {
public:
    OutboundSender(std::string bridge, std::shared_ptr<client::MqttClient> client, std::shared_ptr<PendingQueue> queue,
                   SentCounters sent);

    boost::asio::awaitable<void> run(runtime::ShutdownSignal stop);
    void wake() { wake_->notify(); }
    void check_progress(std::chrono::steady_clock::time_point now);
    // Messages kept for a new connection, not yet sent on it.
    std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    using AckReceiver = runtime::Channel<codec::ReasonCode>::Receiver;
    struct InFlight {
        codec::PublishPacket publish;  // the message, without its packet identifier
        std::uint16_t id = 0;
        std::optional<AckReceiver> ack;
        bool settled = false;
        bool released = false;  // its PUBREL went in place of the PUBLISH
    };

    // Takes the acknowledgements that came; true when any did.
    bool settle_front();
    void settle_all();
    // Called once the client's connection changed: what was in flight goes again.
    void begin_connection(const client::direct::Connection& connection);
    // What is written in one go.
    struct Batch {
        std::vector<codec::Packet> packets;
        std::size_t bytes = 0;
        std::uint64_t at_most_once = 0;  // counted as sent once written
        std::uint64_t at_most_once_bytes = 0;
    };
    boost::asio::awaitable<void> send_what_fits(std::shared_ptr<client::direct::Connection> connection);
    // False when the message could not go on this connection (it stays first).
    boost::asio::awaitable<bool> add_to_batch(client::direct::Connection& connection, codec::PublishPacket publish,
                                              Batch& batch);
    // The same for a message the client holds; none when it goes as a new one.
    std::optional<bool> add_held_to_batch(client::direct::Connection& connection, codec::PublishPacket& publish,
                                          Batch& batch);
    void add_at_most_once(codec::PublishPacket publish, Batch& batch);
    void track(codec::PublishPacket publish, client::MqttClient::OpenedPublish opened, bool released);
    boost::asio::awaitable<bool> write_batch(client::direct::Connection& connection, Batch& batch);
    void finish(InFlight& entry, codec::ReasonCode code);
    void progressed();

    const std::string bridge_;
    const std::shared_ptr<client::MqttClient> client_;
    const std::shared_ptr<PendingQueue> queue_;
    SentCounters sent_;
    const std::shared_ptr<runtime::Notify> wake_ = std::make_shared<runtime::Notify>();

    // The task's own, touched by run() alone.
    std::deque<InFlight> in_flight_;          // oldest first; settled ones leave from the front
    std::size_t in_flight_bytes_ = 0;
    // To send first on the current connection. A message with a packet
    // identifier went out under it on an earlier connection, and the client
    // holds it there.
    std::deque<codec::PublishPacket> again_;
    std::uint64_t generation_ = 0;
    std::optional<codec::QoS> maximum_qos_;
    bool refusal_logged_ = false;

    std::atomic<std::size_t> waiting_{0};
    std::atomic<std::size_t> unacknowledged_{0};
    std::atomic<std::chrono::steady_clock::rep> last_progress_{0};
    std::atomic<bool> stall_warned_{false};
};

}  // namespace quenlo::broker::bridge
