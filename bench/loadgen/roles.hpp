#pragma once
// The parts a connection plays in a scenario: a publisher (as fast as the window
// of unacknowledged messages allows, or at a fixed rate, or a fixed number of
// messages), a subscriber that counts what it receives and can tell which
// messages it got, and an idle client that only connects.
//
// Every message carries its publisher's index, its sequence number and its send
// time in the first 20 bytes of the payload, so a subscriber can tell a lost
// message from a duplicate and measure latency without a shared clock beyond
// this process.
//
// Counters read by the scenario thread while the workers run are atomics; the
// bitmaps and latency samples are read only after the workers have stopped.
#include "reactor.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vantrel::bench {

struct Stamp {
    std::uint32_t publisher = 0;
    std::uint64_t seq = 0;
    std::uint64_t sent_ns = 0;

    static constexpr std::size_t kSize = 20;
    static constexpr std::size_t kSentAt = 12;  // where sent_ns lies

    void write(std::uint8_t* p) const {
        std::memcpy(p, &publisher, 4);
        std::memcpy(p + 4, &seq, 8);
        std::memcpy(p + kSentAt, &sent_ns, 8);
    }
    static bool read(std::span<const std::uint8_t> payload, Stamp& s) {
        if (payload.size() < kSize) return false;
        std::memcpy(&s.publisher, payload.data(), 4);
        std::memcpy(&s.seq, payload.data() + 4, 8);
        std::memcpy(&s.sent_ns, payload.data() + kSentAt, 8);
        return true;
    }
};

struct PublisherSpec {
    std::uint32_t index = 0;
    std::string topic;
    // Each message on a topic of its own: topic/<seq / 1000>/<seq % 1000>.
    bool topic_per_message = false;
    int qos = 0;
    std::size_t payload = 64;
    bool retain = false;
    // Most messages sent and not yet acknowledged (QoS 1 and 2), or the
    // broker's Receive Maximum when that is lower.
    std::size_t window = 100;
    // Messages per second; 0 for as fast as possible.
    double rate = 0;
    // Messages in all; 0 for no limit.
    std::uint64_t limit = 0;
    // Keep the acknowledged sequence numbers, for the loss check.
    bool track = false;
    // Stamp each message with the time of its write rather than the time it
    // was due (with ConnOptions::one_per_write): what the generator's own
    // wake-up costs is then not counted as the broker's latency.
    bool stamp_at_write = false;
};

class Publisher final : public Role {
public:
    Publisher(PublisherSpec spec, const std::atomic<bool>& go);

    void on_ready(Conn& c) override;
    void on_failed(Conn&, const char*) override { failed.store(true); }
    void on_ack(Conn&, wire::Kind kind, std::uint16_t id, std::uint8_t reason) override;
    bool fill(Conn& c, std::uint64_t now) override;
    std::uint64_t next_due_ns() const override;
    void on_write(Conn& c, std::uint64_t now) override;

    const PublisherSpec& spec() const { return spec_; }
    // Only once the workers have stopped.
    bool was_acked(std::uint64_t seq) const { return seq < acked_seqs_.size() && acked_seqs_[seq] != 0; }

    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> acked{0};
    // Acknowledged with a failure reason (5.0 only): the broker did not take them.
    std::atomic<std::uint64_t> refused{0};

private:
    bool may_send() const;

    PublisherSpec spec_;
    const std::atomic<bool>& go_;
    std::uint64_t seq_ = 0;
    std::uint64_t started_ns_ = 0;
    std::uint64_t period_ns_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t window_ = 0;
    std::uint16_t next_id_ = 0;
    std::vector<std::uint64_t> id_to_seq_;
    std::vector<std::uint8_t> acked_seqs_;
    std::vector<std::uint8_t> payload_;
    std::string topic_;
    // Where in the connection's output the last message's stamp lies.
    std::size_t stamp_at_ = SIZE_MAX;
};

class Subscriber final : public Role {
public:
    // record_latency: while true, each message's age is kept.
    Subscriber(bool track, const std::atomic<bool>* record_latency = nullptr)
        : track_(track), record_(record_latency) {}

    void on_ready(Conn&) override { ready.store(true); }
    void on_failed(Conn&, const char*) override { failed.store(true); }
    void on_publish(Conn&, const wire::Publish& p) override;

    // Only once the workers have stopped.
    bool got(std::uint32_t publisher, std::uint64_t seq) const {
        return publisher < seen_.size() && seq < seen_[publisher].size() && seen_[publisher][seq] != 0;
    }
    const std::vector<std::uint64_t>& latencies_ns() const { return latencies_; }

    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> duplicates{0};
    std::atomic<std::uint64_t> retained{0};
    std::atomic<std::uint64_t> last_ns{0};

private:
    bool track_;
    const std::atomic<bool>* record_;
    std::vector<std::vector<std::uint8_t>> seen_;
    std::vector<std::uint64_t> latencies_;
};

class Idle final : public Role {
public:
    Idle(std::atomic<std::uint64_t>& ready, std::atomic<std::uint64_t>& failed) : ready_(ready), failed_(failed) {}
    void on_ready(Conn&) override { ready_.fetch_add(1, std::memory_order_relaxed); }
    void on_failed(Conn&, const char*) override { failed_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t>& ready_;
    std::atomic<std::uint64_t>& failed_;
};

}  // namespace vantrel::bench
