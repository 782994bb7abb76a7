/*
 * Moves messages from a queue to a remote broker in batches and follows the QoS 1 and 2 ones until
 * an answer comes. A single coroutine, run(), wakes on one shared notifier, settles
 * acknowledgements, takes unfinished messages over when the connection changed, then fills and
 * writes batches. again_ holds what goes out next and in_flight_ what awaits its answer; a message
 * enters in_flight_ before its batch is written, so a failed write leaves it there. Both deques
 * belong to that coroutine and have no lock; other threads read the atomics it stores.
 */
#include "broker/bridge/outbound_sender.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "broker/bridge/log_target.hpp"
#include "client/direct/connection.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace asio = boost::asio;

// An atomic holds the time point as a plain count; check_progress() turns it back into a duration.
std::chrono::steady_clock::rep ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

OutboundSender::OutboundSender(std::string bridge, std::shared_ptr<client::MqttClient> client,
                               std::shared_ptr<PendingQueue> queue, SentCounters sent)
    : bridge_(std::move(bridge)), client_(std::move(client)), queue_(std::move(queue)), sent_(sent) {
    // Without this the stall time would count from the clock's epoch, not from the sender's start.
    last_progress_.store(ticks(std::chrono::steady_clock::now()));
}

asio::awaitable<void> OutboundSender::run(runtime::ShutdownSignal stop) {
    // Shutdown, new queue entries, acknowledgements (see track()) and outside callers share one
    // notifier, so the loop has a single place to wait.
    stop.notify_on_trigger(wake_);
    queue_->notify_on_push(wake_);
    while (!stop.is_triggered()) {
        settle_front();
        if (auto connection = client_->current_connection()) {
            if (connection->generation() != generation_) begin_connection(*connection);
            co_await send_what_fits(std::move(connection));
        }
        // Copies of the deque sizes for check_progress() and waiting(), which may run on other
        // threads and must not touch the deques.
        unacknowledged_.store(in_flight_.size(), std::memory_order_relaxed);
        waiting_.store(again_.size(), std::memory_order_relaxed);
        co_await wake_->wait();
    }
    queue_->notify_on_push(nullptr);
}

// Acknowledged QoS 1 and 2 messages are counted here, by payload size; in_flight_bytes_ goes by
// message_bytes() and is the caller's to lower.
void OutboundSender::finish(InFlight& entry, codec::ReasonCode code) {
    entry.settled = true;
    entry.ack.reset();
    // A remote that completed the exchange when the first PUBREL came knows
    // the identifier no more when the PUBREL comes again: the message is there.
    if (entry.released && code == codec::ReasonCode::PacketIdentifierNotFound) code = codec::ReasonCode::Success;
    if (!codec::is_failure(code)) {
        sent_.messages.fetch_add(1, std::memory_order_relaxed);
        sent_.bytes.fetch_add(entry.publish.payload.size(), std::memory_order_relaxed);
        return;
    }
    // A refusal is the remote broker's answer: the message is not sent again.
    if (std::exchange(refusal_logged_, true)) return;
    QLOG_ERROR(kConnectionTarget, "publish failed",
               {{"bridge", bridge_},
                {"topic", entry.publish.topic.str()},
                {"error", fmt::format("Publish failed: {}", codec::reason_name(code))}});
}

// Stops at the first message without an answer. With A, B and C in flight and only B and C
// acknowledged, nothing leaves; settle_all() would take both out.
bool OutboundSender::settle_front() {
    bool any = false;
    while (!in_flight_.empty()) {
        InFlight& front = in_flight_.front();
        if (!front.settled) {
            auto code = front.ack->try_receive();
            if (!code) break;  // not yet, or the connection ended
            finish(front, *code);
        }
        in_flight_bytes_ -= message_bytes(front.publish);
        in_flight_.pop_front();
        any = true;
    }
    // An empty deque counts as progress too, so idle time does not add up to a stall once the next
    // message goes out.
    if (any || in_flight_.empty()) progressed();
    return any;
}

void OutboundSender::settle_all() {
    for (InFlight& entry : in_flight_) {
        if (entry.settled) continue;
        if (auto code = entry.ack->try_receive()) finish(entry, *code);
    }
    // The predicate also lowers the byte count, which works because erase_if calls it exactly once
    // for each entry.
    std::erase_if(in_flight_, [&](const InFlight& entry) {
        if (entry.settled) in_flight_bytes_ -= message_bytes(entry.publish);
        return entry.settled;
    });
    progressed();
}

void OutboundSender::progressed() {
    last_progress_.store(ticks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
    // The exchange clears the flag, so this line is logged only after a stall warning, and once
    // for each.
    if (stall_warned_.exchange(false, std::memory_order_relaxed))
        QLOG_INFO(kConnectionTarget, fmt::format("Bridge '{}': the remote broker acknowledges again", bridge_));
}

void OutboundSender::check_progress(std::chrono::steady_clock::time_point now) {
    const std::size_t unacknowledged = unacknowledged_.load(std::memory_order_relaxed);
    const auto since = std::chrono::steady_clock::duration(last_progress_.load(std::memory_order_relaxed));
    // The exchange has to stay last: evaluated earlier, it would set the flag without a stall.
    // With the last progress at second 100, a check at 109 passes, one at 110 warns, and one at
    // 111 finds the flag set.
    if (unacknowledged > 0 && now.time_since_epoch() - since >= kStalledAfter &&
        !stall_warned_.exchange(true, std::memory_order_relaxed)) {
        QLOG_WARN(kConnectionTarget,
                  fmt::format("Bridge '{}': the remote broker has acknowledged nothing for {}s; {} messages in flight, "
                              "holding the rest back",
                              bridge_, kStalledAfter.count(), unacknowledged));
    }
    wake_->notify();
}

void OutboundSender::begin_connection(const client::direct::Connection& connection) {
    const auto& settings = connection.settings();
    // Answers that arrived before the old connection ended are taken first, or those messages
    // would go out a second time.
    settle_all();
    // What the last connection left unacknowledged goes first, in its order,
    // under the identifiers the client holds it under, then what an older
    // connection left and this one has not sent yet.
    std::deque<codec::PublishPacket> again;
    for (InFlight& entry : in_flight_) {
        // The identifier marks the message as held by the client, which sends it through
        // add_held_to_batch() instead of opening it as new.
        entry.publish.packet_id = entry.id;
        again.push_back(std::move(entry.publish));
    }
    for (auto& publish : again_) again.push_back(std::move(publish));
    in_flight_.clear();
    in_flight_bytes_ = 0;
    again_ = std::move(again);
    generation_ = connection.generation();
    maximum_qos_ = settings.server_maximum_qos;
    refusal_logged_ = false;
    if (!again_.empty())
        QLOG_INFO(kConnectionTarget,
                  fmt::format("Bridge '{}' sends {} unacknowledged messages again", bridge_, again_.size()));
}

asio::awaitable<void> OutboundSender::send_what_fits(std::shared_ptr<client::direct::Connection> connection) {
    Batch batch;
    for (;;) {
        // A batch not yet written is dropped here. Its QoS 1 and 2 messages are in in_flight_
        // already and go again on the next connection; its QoS 0 messages do not.
        if (!connection->is_open()) co_return;
        if (again_.empty()) {
            // The queue is asked only when again_ is empty, so new messages cannot overtake those
            // left from before.
            if (queue_->take(again_, kBatchPackets) == 0) break;
            // New messages: the identifier a local publisher gave one means nothing here.
            for (auto& publish : again_) publish.packet_id.reset();
        }
        // The client's window (the remote's Receive Maximum) is checked as
        // each message opens; the count and bytes in flight are the sender's own bounds.
        const auto at_bound = [this] {
            return in_flight_.size() >= kInFlightMessages || in_flight_bytes_ >= kInFlightBytes;
        };
        // QoS 0 messages are never in flight and pass the bounds. The bytes are checked before
        // adding, so the last message may overshoot: one byte below 8 MiB, a 1 MiB message still
        // goes.
        if (again_.front().qos != codec::QoS::AtMostOnce && at_bound()) {
            // The full scan finds room that settle_front() leaves behind a front message still
            // waiting.
            settle_all();
            if (at_bound()) break;
        }
        codec::PublishPacket publish = std::move(again_.front());
        again_.pop_front();
        if (!co_await add_to_batch(*connection, std::move(publish), batch)) break;
        // Whichever bound is reached first ends the batch: messages of 1000 bytes each fill it at
        // the 66th, 66000 being the first sum to reach 65536.
        if (batch.packets.size() >= kBatchPackets || batch.bytes >= kBatchBytes) {
            if (!co_await write_batch(*connection, batch)) co_return;
        }
    }
    (void)co_await write_batch(*connection, batch);
}

asio::awaitable<bool> OutboundSender::write_batch(client::direct::Connection& connection, Batch& batch) {
    if (batch.packets.empty()) co_return true;
    // A failed write leaves its QoS 1 and 2 messages in flight: the end of
    // the connection closes their waiters, and the next connection sends
    // them again.
    const bool written = static_cast<bool>(co_await connection.write_many(std::exchange(batch.packets, {})));
    // No acknowledgement follows a QoS 0 message, so a successful write is what counts it as sent.
    if (written) {
        sent_.messages.fetch_add(batch.at_most_once, std::memory_order_relaxed);
        sent_.bytes.fetch_add(batch.at_most_once_bytes, std::memory_order_relaxed);
    }
    batch = {};
    co_return written;
}

// True means the loop may go on, not that the message was added; false means it is back at the
// front of again_.
asio::awaitable<bool> OutboundSender::add_to_batch(client::direct::Connection& connection,
                                                   codec::PublishPacket publish, Batch& batch) {
    if (publish.packet_id) {
        if (auto added = add_held_to_batch(connection, publish, batch)) co_return *added;
    }
    // Only ever lowers: with a maximum of 1, QoS 2 becomes 1 and QoS 0 stays 0. Without a maximum
    // nothing changes.
    if (maximum_qos_ && codec::qos_value(publish.qos) > codec::qos_value(*maximum_qos_)) publish.qos = *maximum_qos_;
    publish.dup = false;
    // A message the client no longer holds still carries its old identifier and must not be taken
    // for a held one later.
    publish.packet_id.reset();
    if (publish.qos == codec::QoS::AtMostOnce) {
        add_at_most_once(std::move(publish), batch);
        co_return true;
    }
    batch.bytes += message_bytes(publish);
    auto opened = client_->open_publish(connection, publish);
    if (!opened) {
        // The message is given up here, so one that cannot be opened does not block those behind
        // it.
        QLOG_WARN(kConnectionTarget, "publish failed",
                  {{"bridge", bridge_}, {"topic", publish.topic.str()}, {"error", opened.error().to_string()}});
        co_return true;
    }
    if (!*opened) {  // the window is full: it stays first
        again_.push_front(std::move(publish));
        co_return false;
    }
    // The batch gets a copy, made before the move below; the original stays in in_flight_ for
    // sending again.
    batch.packets.emplace_back(publish);
    track(std::move(publish), std::move(**opened), false);
    co_return true;
}

std::optional<bool> OutboundSender::add_held_to_batch(client::direct::Connection& connection,
                                                      codec::PublishPacket& publish, Batch& batch) {
    const std::uint16_t id = *publish.packet_id;
    auto resumed = client_->resume_publish(connection, id, publish);
    if (!resumed) {
        // Not held (its exchange ended with the client): it goes as a new message.
        if (resumed.error() == client::direct::NotResumed::NotHeld) return std::nullopt;
        again_.push_front(std::move(publish));  // the window is full or the connection ended: it stays first
        return false;
    }
    if (!resumed->opened) {  // afresh, at the remote's Maximum QoS 0
        add_at_most_once(std::move(publish), batch);
        return true;
    }
    const bool released = resumed->step == client::direct::ResumeStep::Release;
    if (released) {
        // The batch's byte count leaves out the PUBREL, but track() still counts the whole
        // message, which is kept until the answer.
        batch.packets.emplace_back(codec::PubrelPacket{id});
    } else {
        batch.bytes += message_bytes(publish);
        batch.packets.emplace_back(publish);
    }
    track(std::move(publish), std::move(*resumed->opened), released);
    return true;
}

void OutboundSender::add_at_most_once(codec::PublishPacket publish, Batch& batch) {
    batch.bytes += message_bytes(publish);
    ++batch.at_most_once;
    batch.at_most_once_bytes += publish.payload.size();
    batch.packets.emplace_back(std::move(publish));
}

void OutboundSender::track(codec::PublishPacket publish, client::MqttClient::OpenedPublish opened, bool released) {
    // An arriving acknowledgement wakes run(), which then settles it and fills the room it freed.
    opened.ack.notify_on_send(wake_);
    in_flight_bytes_ += message_bytes(publish);
    in_flight_.push_back(InFlight{std::move(publish), opened.packet_id, std::move(opened.ack), false, released});
}

}  // namespace quenlo::broker::bridge
