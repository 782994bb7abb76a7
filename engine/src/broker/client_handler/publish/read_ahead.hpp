#pragma once
// What a connection keeps read ahead of its handling while it is held back
// for a slow subscriber or bridge (back_pressure.cpp): the packets that came
// behind the PUBLISH that waits, which may not overtake it, in their order.
// Kept here and nowhere else, and bounded in packets and in bytes: once it
// holds kMaxPackets packets or kMaxBytes bytes the connection reads no more,
// and the client's socket and in-flight window hold the rest. A pass over the
// socket reads no more than the room left either (room()), so a held
// connection keeps at most kMaxBytes and one packet, whatever its messages
// weigh; a pass over the reader task's channel (TLS, WebSocket) takes what
// that channel holds, which its own byte bound keeps to kMaxBytes and one
// packet, so such a connection keeps at most twice that. Without the
// byte bound sixteen publishers of 64 KiB messages held by one slow bridge
// kept 1 024 packets each, a gigabyte.
//
//   ReadAhead held;
//   held.push(std::move(publish));       // 65 536 + 1 bytes of payload and topic, and its slot
//   held.full();                         // false: far from 256 KiB
//   Result<codec::Packet> next = held.pop();
//
// What a packet weighs (bytes()): its slot here, and for a PUBLISH its topic
// and payload (cut from the read blocks it keeps alive) or, with properties,
// its encoded size; acknowledgements and PINGREQ only their slot; any other
// packet its encoded size. What every held connection keeps is added up in
// the broker's counters (Totals), for its statistics and tests.
//
// Standard library only. Thread safety: one owner (the connection's turn);
// the totals are atomics shared by every connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::client_handler::publish {

class ReadAhead {
public:
    static constexpr std::size_t kMaxPackets = 1024;
    static constexpr std::size_t kMaxBytes = std::size_t{256} << 10;

    // The broker's sums over all its connections: what they keep now, and
    // the most they kept at once.
    struct Totals {
        std::atomic<std::uint64_t>* now = nullptr;
        std::atomic<std::uint64_t>* peak = nullptr;
    };

    static std::size_t bytes(const Result<codec::Packet>& item);

    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { count_out(bytes_); }

    // Where the bytes held are added up (none: nowhere).
    void set_totals(Totals totals);
    bool empty() const { return next_ == items_.size(); }
    std::size_t size() const { return items_.size() - next_; }
    std::size_t held_bytes() const { return bytes_; }
    // No more is read once this holds.
    bool full() const { return size() >= kMaxPackets || bytes_ >= kMaxBytes; }
    // The bytes a pass may still read: at least one packet's worth is taken
    // while not full().
    std::size_t room() const { return bytes_ >= kMaxBytes ? 0 : kMaxBytes - bytes_; }

    void push(Result<codec::Packet> item);
    // The oldest packet; only when not empty().
    Result<codec::Packet> pop();
    // Gives back what a burst grew, once empty, keeping room for `keep` packets.
    void shrink(std::size_t keep);

private:
    void count_out(std::size_t n);

    std::vector<Result<codec::Packet>> items_;
    std::size_t next_ = 0;  // items_ before it are handled (moved from)
    std::size_t bytes_ = 0;
    Totals totals_;
};

}  // namespace quenlo::broker::client_handler::publish
