/*
 * Gives routing tests a receiving end that answers Sent, Full or Closed as set up and keeps what
 * it accepted. One mutex guards the messages and the closed flag, so a test may inspect or close
 * the outbox while other threads send.
 */
#pragma once
// Test helpers: an outbox that records what it is given (with a capacity, to
// play a full channel, and optionally taking QoS 1/2 past it as a connection's
// channel does), and a PUBLISH builder.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "broker/router/client_outbox.hpp"
#include "broker/router/outgoing_message.hpp"

namespace quenlo::broker::router::test {

class RecordingOutbox : public ClientOutbox {
public:
    explicit RecordingOutbox(std::size_t capacity = SIZE_MAX, bool past_capacity = false)
        : capacity_(capacity), past_capacity_(past_capacity) {}

    // Closed is checked before Full. The message is moved from only on Sent, so after a refusal
    // the caller still has it whole and can offer it to send_past_capacity.
    SendResult try_send(OutgoingMessage& m) override {
        std::lock_guard lock(mutex_);
        if (closed_) return SendResult::Closed;
        if (messages_.size() >= capacity_) return SendResult::Full;
        messages_.push_back(std::move(m));
        return SendResult::Sent;
    }
    // Ignores the capacity: an outbox made with (1, true) refuses a second try_send but takes the
    // same message here.
    SendResult send_past_capacity(OutgoingMessage& m) override {
        std::lock_guard lock(mutex_);
        if (closed_) return SendResult::Closed;
        if (!past_capacity_) return SendResult::Full;
        messages_.push_back(std::move(m));
        return SendResult::Sent;
    }
    // Returns a copy, which later sends do not change.
    std::vector<OutgoingMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    // Makes room under the capacity again, but does not reopen a closed outbox.
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void take_over() override { takeovers_.fetch_add(1); }
    int takeovers() const { return takeovers_.load(); }

private:
    mutable std::mutex mutex_;
    std::vector<OutgoingMessage> messages_;
    std::size_t capacity_;
    bool past_capacity_;
    bool closed_ = false;
    std::atomic<int> takeovers_{0};
};

inline codec::PublishPacket publish(std::string topic, std::string payload = "x",
                                    codec::QoS qos = codec::QoS::AtMostOnce, bool retain = false) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    p.payload = codec::SharedBytes::copy_of(std::string_view(payload));
    p.qos = qos;
    p.retain = retain;
    // MQTT gives a packet identifier only to QoS 1 and 2.
    if (qos != codec::QoS::AtMostOnce) p.packet_id = 42;
    return p;
}

}  // namespace quenlo::broker::router::test
