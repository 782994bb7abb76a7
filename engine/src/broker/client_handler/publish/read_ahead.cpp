/*
 * Packets are appended to a vector and taken out by advancing next_, and the handled front is
 * erased once it passes the middle. A packet is weighed on push and weighed again on pop, so both
 * must give the same number for bytes_ and the shared sums to return to zero.
 */
#include "broker/client_handler/publish/read_ahead.hpp"

#include <variant>

#include "codec/encode.hpp"

namespace quenlo::broker::client_handler::publish {

std::size_t ReadAhead::bytes(const Result<codec::Packet>& item) {
    std::size_t n = sizeof(item);
    if (!item) return n;
    const codec::Packet& packet = *item;
    if (const auto* p = std::get_if<codec::PublishPacket>(&packet); p && p->properties.empty())
        return n + p->topic.size() + p->payload.size();
    if (std::holds_alternative<codec::PubackPacket>(packet) || std::holds_alternative<codec::PubrecPacket>(packet) ||
        std::holds_alternative<codec::PubrelPacket>(packet) || std::holds_alternative<codec::PubcompPacket>(packet) ||
        std::holds_alternative<codec::PingreqPacket>(packet))
        return n;
    // The larger of the two forms: what the packet holds, give or take its header.
    if (auto size = codec::encoded_size(packet, codec::ProtocolVersion::V5)) n += *size;
    return n;
}

void ReadAhead::set_totals(Totals totals) {
    // What is already held leaves the old counter before the new one takes it, so no byte is
    // counted in both.
    count_out(bytes_);
    totals_ = totals;
    if (totals_.now && bytes_ > 0) totals_.now->fetch_add(bytes_, std::memory_order_relaxed);
}

void ReadAhead::push(Result<codec::Packet> item) {
    const std::size_t n = bytes(item);
    items_.push_back(std::move(item));
    bytes_ += n;
    if (!totals_.now) return;
    const std::uint64_t now = totals_.now->fetch_add(n, std::memory_order_relaxed) + n;
    if (!totals_.peak) return;
    std::uint64_t peak = totals_.peak->load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop also ends when another connection has stored a
    // value no smaller than now.
    while (peak < now && !totals_.peak->compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

Result<codec::Packet> ReadAhead::pop() {
    Result<codec::Packet> item = std::move(items_[next_++]);
    const std::size_t n = bytes(item);
    bytes_ -= n;
    count_out(n);
    if (next_ == items_.size()) {
        items_.clear();
        next_ = 0;
    } else if (next_ > items_.size() / 2) {  // handled ones never outnumber those waiting
        // With five packets the third pop makes next_ 3, above 5 / 2 = 2: three slots go and two
        // move down, fewer than were erased.
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(next_));
        next_ = 0;
    }
    return item;
}

void ReadAhead::shrink(std::size_t keep) {
    if (empty() && items_.capacity() > keep) items_ = {};
}

void ReadAhead::count_out(std::size_t n) {
    if (totals_.now && n > 0) totals_.now->fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace quenlo::broker::client_handler::publish
