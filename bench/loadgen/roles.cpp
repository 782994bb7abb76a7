/*
 * Generates numbered, time-stamped messages on one side and checks them on the other. The
 * publisher's fill appends one message when the go flag, the limit, the window and the schedule
 * allow it, and on_ack reopens the window. The subscriber reads the stamp back from the payload to
 * drop duplicates and compute latency. Both run on their connection's worker thread; the atomics
 * are what other threads can read meanwhile.
 */
#include "roles.hpp"

#include <algorithm>

namespace vantrel::bench {

// The table has one slot for each 16-bit packet id. A payload shorter than a stamp is enlarged to
// hold one.
Publisher::Publisher(PublisherSpec spec, const std::atomic<bool>& go)
    : spec_(std::move(spec)), go_(go), id_to_seq_(65536, 0), payload_(std::max(spec_.payload, Stamp::kSize), 0) {
    // A rate of 5000 messages per second gives a period of 200,000 ns.
    if (spec_.rate > 0) period_ns_ = static_cast<std::uint64_t>(1e9 / spec_.rate);
}

void Publisher::on_ready(Conn& c) {
    // A 5.0 broker names how many unacknowledged messages it takes at once.
    window_ = std::min<std::size_t>(spec_.window, c.receive_maximum());
    ready.store(true);
}

bool Publisher::may_send() const {
    if (!go_.load(std::memory_order_relaxed)) return false;
    if (spec_.limit != 0 && seq_ >= spec_.limit) return false;
    // QoS 0 gets no acknowledgements, so the window does not apply.
    return spec_.qos == 0 || in_flight_ < window_;
}

std::uint64_t Publisher::next_due_ns() const {
    // Nothing is due until an ack arrives or go_ is set. Setting go_ does not wake a sleeping
    // worker; a post() does.
    if (!may_send()) return UINT64_MAX;
    if (period_ns_ == 0 || started_ns_ == 0) return 0;
    // Counted from the start, not from the last send, so delays do not add up: at 5000 per second
    // message 3 is due 600,000 ns after the start.
    return started_ns_ + seq_ * period_ns_;
}

bool Publisher::fill(Conn& c, std::uint64_t now) {
    if (!may_send()) return false;
    if (started_ns_ == 0) started_ns_ = now;
    Stamp stamp{spec_.index, seq_, now};
    if (period_ns_ != 0) {
        // Stamped with when it was due, not when it went: a late send shows as latency.
        stamp.sent_ns = started_ns_ + seq_ * period_ns_;
        // Leaves before an id or sequence number is used, so the same message is tried again
        // later.
        if (stamp.sent_ns > now) return false;
    }
    stamp.write(payload_.data());
    std::uint16_t id = 0;
    if (spec_.qos > 0) {
        // After 65535 the id wraps to 0, which MQTT forbids, and so becomes 1.
        if (++next_id_ == 0) next_id_ = 1;
        id = next_id_;
        id_to_seq_[id] = seq_;
        ++in_flight_;
    }
    const std::string* topic = &spec_.topic;
    if (spec_.topic_per_message) {
        // Message 12345 goes to the base topic plus /12/345.
        topic_ = spec_.topic + "/" + std::to_string(seq_ / 1000) + "/" + std::to_string(seq_ % 1000);
        topic = &topic_;
    }
    wire::append_publish(c.out, c.options().version, *topic, payload_, spec_.qos, id, spec_.retain);
    // The payload is the last part of a PUBLISH, so its start follows from the end of the output.
    stamp_at_ = c.out.size() - payload_.size();
    ++seq_;
    sent.store(seq_, std::memory_order_relaxed);
    return true;
}

void Publisher::on_write(Conn& c, std::uint64_t now) {
    if (!spec_.stamp_at_write || stamp_at_ + Stamp::kSize > c.out.size()) return;
    // Replaces only the time inside the encoded packet; no length changes, so the packet stays
    // valid.
    std::memcpy(c.out.data() + stamp_at_ + Stamp::kSentAt, &now, 8);
    stamp_at_ = SIZE_MAX;
}

void Publisher::on_ack(Conn&, wire::Kind kind, std::uint16_t id, std::uint8_t reason) {
    // The broker owns a QoS 1 message at PUBACK and a QoS 2 message at PUBREC;
    // the packet id is free again at PUBACK or PUBCOMP, or at a refusing PUBREC.
    const bool owned = (spec_.qos == 1 && kind == wire::kPuback) || (spec_.qos == 2 && kind == wire::kPubrec);
    // At QoS 2 an accepting PUBREC counts the message as acked but keeps its window slot until
    // PUBCOMP. A refusing one frees the slot at once, as no PUBCOMP follows.
    const bool released = kind == wire::kPuback || kind == wire::kPubcomp || (kind == wire::kPubrec && reason >= 0x80);
    if (owned && reason >= 0x80) refused.fetch_add(1, std::memory_order_relaxed);
    if (owned && reason < 0x80) {
        if (spec_.track) {
            const std::uint64_t seq = id_to_seq_[id];
            // Grows by at least doubling: sequence numbers 0, 1 and 2 give sizes 1, 2 and 4.
            if (acked_seqs_.size() <= seq) acked_seqs_.resize(std::max<std::size_t>(seq + 1, acked_seqs_.size() * 2), 0);
            acked_seqs_[seq] = 1;
        }
        acked.fetch_add(1, std::memory_order_relaxed);
    }
    if (released && in_flight_ > 0) --in_flight_;
}

void Subscriber::on_publish(Conn&, const wire::Publish& p) {
    // Taken first, so the bookkeeping below does not count as latency.
    const std::uint64_t now = now_ns();
    last_ns.store(now, std::memory_order_relaxed);
    if (p.retain) retained.fetch_add(1, std::memory_order_relaxed);
    Stamp s;
    const bool stamped = Stamp::read(p.payload, s);
    if (track_ && stamped) {
        if (seen_.size() <= s.publisher) seen_.resize(s.publisher + 1);
        auto& bits = seen_[s.publisher];
        if (bits.size() <= s.seq) bits.resize(std::max<std::size_t>(s.seq + 1, bits.size() * 2), 0);
        if (bits[s.seq] != 0) {
            duplicates.fetch_add(1, std::memory_order_relaxed);
            // A duplicate has already updated last_ns and retained, but adds neither a latency nor
            // a delivery.
            return;
        }
        bits[s.seq] = 1;
    }
    if (stamped && record_ != nullptr && record_->load(std::memory_order_relaxed)) {
        // A stamp later than now counts as 0, since the unsigned difference would wrap. The vector
        // has no lock, so other threads may read it only once the worker has stopped.
        latencies_.push_back(now > s.sent_ns ? now - s.sent_ns : 0);
    }
    delivered.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vantrel::bench
