#pragma once
// The outbound half of a connection's flow control: which QoS 1 and 2
// messages the client has not acknowledged yet, under which packet
// identifier, and how much of the client's Receive Maximum they use.
//
// Rules kept here (and nowhere else):
// - a new message gets a free identifier: the cursor moves 1, 2 ... 65535, 1
//   and skips every identifier still in flight, so an unacknowledged message
//   is never replaced [MQTT-2.2.1-3]; 0 is never used;
// - at most `receive_maximum` messages are in flight [MQTT-4.9.0-2], and,
//   with a byte bound, no new one opens while the messages in flight hold
//   its limit of bytes or more (one always opens into an empty window);
// - QoS 1 ends with PUBACK; QoS 2 moves to "awaiting PUBCOMP" on PUBREC and
//   ends with PUBCOMP. An acknowledgement for an identifier not in flight
//   changes nothing;
// - an identifier may be reserved ahead of its message (a client's message
//   queued while it is disconnected keeps the identifier it was given) or
//   for another request (a client's SUBSCRIBE): no message takes it, and it
//   uses none of the quota until its message opens under it;
// - with a byte bound that names the blocks messages keep alive, the
//   messages in flight keep at most kKeptBlocks of them: a message that
//   would keep one more opens as a copy with bytes of its own;
// - each entry has an order: a count that a message opening, and a QoS 2
//   message moving on at PUBREC, takes the next value of. Sorted by it, the
//   entries are the PUBLISH packets in the order they were sent and the
//   PUBREL packets in the order their PUBREC came, the order in which a
//   resumed session sends them again [MQTT-4.6.0-1] [MQTT-4.6.0-4]. A
//   resumed entry keeps its order, and the count goes on after it.
//
//   OutboundWindow<Msg> w(2);
//   auto id = w.open(msg, QoS::AtLeastOnce);   // 1
//   w.open(msg2, QoS::ExactlyOnce);            // 2
//   w.has_quota() == false;
//   w.on_puback(1);                            // released: quota again
//   auto held = w.reserve();                   // 3, in no one's quota yet
//   w.open_reserved(*held, msg3, QoS::AtLeastOnce);
//
// Std-only; no clock, no I/O. Thread safety: none (one connection's task).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "codec/qos.hpp"
#include "session/lazy_map.hpp"

namespace quenlo::session {

enum class OutboundPhase : std::uint8_t {
    AwaitingPuback,   // QoS 1 sent
    AwaitingPubrec,   // QoS 2 sent
    AwaitingPubcomp,  // QoS 2, PUBREL sent
};

template <typename Message>
class OutboundWindow {
public:
    struct Entry {
        Message message;
        OutboundPhase phase;
        const void* kept = nullptr;  // the block it is counted as keeping alive
        std::uint64_t order = 0;
    };

    // A bound on the bytes in flight, besides the count.
    struct ByteBound {
        std::size_t (*weigh)(const Message&) = nullptr;  // a message's bytes; null: no byte bound
        std::size_t limit = std::numeric_limits<std::size_t>::max();
        // The block much larger than itself that a message keeps alive (null:
        // none), and a copy of a message with bytes of its own: both or
        // neither. Messages cut from a few blocks are kept as they are.
        const void* (*keeps)(const Message&) = nullptr;
        Message (*own)(const Message&) = nullptr;
    };
    static constexpr std::size_t kKeptBlocks = 16;

    explicit OutboundWindow(std::uint16_t receive_maximum = 65535, ByteBound bytes = {}) : bound_(bytes) {
        set_receive_maximum(receive_maximum);
    }

    // 0 is not a valid Receive Maximum; it is taken as 1.
    void set_receive_maximum(std::uint16_t value) { receive_maximum_ = value == 0 ? 1 : value; }
    std::uint16_t receive_maximum() const { return receive_maximum_; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool has_quota() const {
        return entries_.size() < receive_maximum_ && (bytes_ < bound_.limit || entries_.empty());
    }
    // The bytes of the messages in flight (0 without a byte bound).
    std::size_t bytes() const { return bytes_; }
    std::size_t free_quota() const { return has_quota() ? receive_maximum_ - entries_.size() : 0; }
    bool in_flight(std::uint16_t id) const { return entries_.contains(id); }
    bool reserved(std::uint16_t id) const { return reserved_.contains(id); }
    std::size_t reserved_count() const { return reserved_.size(); }
    const Entry* find(std::uint16_t id) const { return entries_.find(id); }

    // Records a QoS 1 or 2 message under a free identifier and returns it;
    // none when the quota is used up (or, within it, no identifier is free).
    std::optional<std::uint16_t> open(Message message, codec::QoS qos) {
        if (!has_quota()) return std::nullopt;
        auto id = take_free_id();
        if (!id) return std::nullopt;
        const void* kept = keep(message);
        bytes_ += weight(message);
        entries_.map().emplace(*id, Entry{std::move(message), initial_phase(qos), kept, ++order_});
        return id;
    }

    // Takes a free identifier without opening anything under it; none when
    // every identifier is in flight or reserved.
    std::optional<std::uint16_t> reserve() {
        auto id = take_free_id();
        if (id) reserved_.map().emplace(*id, true);
        return id;
    }
    // Reserves this identifier (a message taken out of flight to wait again).
    void reserve(std::uint16_t id) {
        forget(id);
        entries_.erase(id);
        reserved_.map().insert_or_assign(id, true);
    }
    // The identifier is free again; false when it was not reserved.
    bool unreserve(std::uint16_t id) { return reserved_.erase(id); }
    // Opens a message under an identifier it reserved; false (the message
    // untouched, the identifier still reserved) when the quota is used up or
    // the identifier is not reserved.
    bool open_reserved(std::uint16_t id, Message&& message, codec::QoS qos) {
        if (!has_quota() || !reserved_.contains(id)) return false;
        reserved_.erase(id);
        const void* kept = keep(message);
        bytes_ += weight(message);
        entries_.map().emplace(id, Entry{std::move(message), initial_phase(qos), kept, ++order_});
        return true;
    }

    // A message resumed from storage keeps its identifier and its order (0:
    // none known, the next one); the cursor later skips it. Replaces an entry
    // of the same identifier. Resumed messages may exceed the quota: they
    // were in flight before.
    void resume(std::uint16_t id, Message message, OutboundPhase phase, std::uint64_t order = 0) {
        forget(id);
        reserved_.erase(id);
        const void* kept = keep(message);
        bytes_ += weight(message);
        order = order == 0 ? ++order_ : order;
        order_ = std::max(order_, order);
        entries_.map().insert_or_assign(id, Entry{std::move(message), phase, kept, order});
    }

    // PUBACK or PUBCOMP: ends the exchange under `id`, whatever its QoS or
    // phase; true when something was in flight there.
    bool release(std::uint16_t id) {
        forget(id);
        return entries_.erase(id);
    }
    bool on_puback(std::uint16_t id) { return release(id); }
    // PUBREC: a QoS 2 exchange now awaits PUBCOMP. The entry, or null for an
    // identifier not in flight.
    const Entry* on_pubrec(std::uint16_t id) {
        Entry* entry = entries_.find(id);
        if (entry == nullptr) return nullptr;
        // A PUBREC repeated for an exchange already past it keeps its place.
        if (entry->phase != OutboundPhase::AwaitingPubcomp) entry->order = ++order_;
        entry->phase = OutboundPhase::AwaitingPubcomp;
        return entry;
    }
    bool on_pubcomp(std::uint16_t id) { return release(id); }

    // Takes every entry out (connection end); reservations stay.
    std::unordered_map<std::uint16_t, Entry> take_all() {
        bytes_ = 0;
        kept_.reset();
        return entries_.take_all();
    }

    std::uint16_t next_candidate() const { return next_id_; }
    // The order the last message opened (or moved on at PUBREC, or resumed) took.
    std::uint64_t last_order() const { return order_; }

private:
    static OutboundPhase initial_phase(codec::QoS qos) {
        return qos == codec::QoS::ExactlyOnce ? OutboundPhase::AwaitingPubrec : OutboundPhase::AwaitingPuback;
    }

    std::size_t weight(const Message& message) const { return bound_.weigh ? bound_.weigh(message) : 0; }
    // Takes the message in flight under `id`, if any, off the counts of bytes and blocks.
    void forget(std::uint16_t id) {
        if (!bound_.weigh && !bound_.keeps) return;
        const Entry* entry = entries_.find(id);
        if (!entry) return;
        bytes_ -= std::min(bytes_, weight(entry->message));
        if (!entry->kept) return;
        for (Kept& k : *kept_) {
            if (k.block != entry->kept) continue;
            if (--k.count == 0) k.block = nullptr;
            return;
        }
    }
    // Counts the block `message` keeps alive, and returns it; a message that
    // would keep one block too many is replaced by its own copy first.
    const void* keep(Message& message) {
        const void* block = bound_.keeps ? bound_.keeps(message) : nullptr;
        if (!block) return nullptr;
        if (!kept_) kept_ = std::make_unique<std::array<Kept, kKeptBlocks>>();
        Kept* free = nullptr;
        for (Kept& k : *kept_) {
            if (k.block == block) {
                ++k.count;
                return block;
            }
            if (!k.block && !free) free = &k;
        }
        if (!free) {
            message = bound_.own(message);
            return nullptr;
        }
        *free = Kept{block, 1};
        return block;
    }

    std::optional<std::uint16_t> take_free_id() {
        if (entries_.size() + reserved_.size() >= 65535) return std::nullopt;
        for (std::uint32_t tries = 0; tries < 65535; ++tries) {
            const std::uint16_t id = next_id_;
            next_id_ = id == 65535 ? 1 : static_cast<std::uint16_t>(id + 1);
            if (!entries_.contains(id) && !reserved_.contains(id)) return id;
        }
        return std::nullopt;
    }

    struct Kept {
        const void* block = nullptr;
        std::size_t count = 0;  // messages in flight that keep it
    };

    LazyMap<std::uint16_t, Entry> entries_;
    LazyMap<std::uint16_t, bool> reserved_;
    std::uint16_t receive_maximum_ = 65535;
    std::uint16_t next_id_ = 1;
    std::uint64_t order_ = 0;  // the last order given
    ByteBound bound_;
    std::size_t bytes_ = 0;
    // Made for the first message that keeps a block.
    std::unique_ptr<std::array<Kept, kKeptBlocks>> kept_;
};

}  // namespace quenlo::session
