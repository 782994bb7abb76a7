#pragma once
// Loop prevention for bridges: a fingerprint of every message offered to the
// bridges is remembered for a time-to-live; the same message offered again
// within it is a loop (or an identical repeat) and is not forwarded. The
// bridge manager keeps one instance with the first bridge's settings, but
// routing does not consult it: it cannot tell an echo from a client's repeat
// and would cost every routed message a digest and a lock. Loops are broken
// where messages enter instead (bridge_manager.hpp).
//
//   LoopPrevention loops(Duration::from_secs(60), 10000);
//   loops.check_and_record(publish);   // false: recorded, forward it
//   loops.check_and_record(publish);   // true: seen within 60 s, do not forward
//
// The fingerprint is SHA-256 over the topic and the payload, each preceded by
// its length (8 bytes, big-endian), then the QoS byte and the retain byte: two
// different messages never share their input. Properties, DUP and the packet
// identifier do not enter.
//
// Expired entries are removed when the cache holds more than `max_size`
// entries, at most once a second; live entries are never dropped, so the
// size is a cleaning threshold rather than a hard bound.
//
// Thread safety: every member may be called from any thread; one mutex, held
// for a lookup and an insertion (or a cleaning), never across a wait.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "broker/config/duration.hpp"
#include "codec/packet.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::bridge {

using Fingerprint = std::array<std::uint8_t, 32>;

// A full table of fingerprints (this one's or the echo filter's) drops its
// expired entries at most this often.
inline constexpr std::chrono::seconds kCleanupSpacing{1};

// SHA-256 over the topic and the payload, each preceded by its length (8
// bytes, big-endian), then `tail` as it is.
Fingerprint topic_and_payload_digest(std::string_view topic, std::string_view payload,
                                     std::span<const std::uint8_t> tail = {});

// Fingerprints are uniform digests already: their first bytes are the hash.
struct FingerprintHash {
    std::size_t operator()(const Fingerprint& f) const noexcept;
};

class LoopPrevention {
public:
    LoopPrevention(config::Duration ttl, std::uint64_t max_size, const time::Clock& clock = time::system_clock());

    static Fingerprint fingerprint(const codec::PublishPacket& publish);

    // True: a loop, do not forward. False: recorded just now.
    bool check_and_record(const codec::PublishPacket& publish);

    config::Duration ttl() const { return ttl_; }
    std::uint64_t max_size() const { return max_size_; }
    std::size_t size() const;

private:
    struct Entry {
        time::MonoTime seen_at;
        bool loop_logged = false;
    };
    void cleanup(time::MonoTime now);

    const config::Duration ttl_;
    const std::chrono::nanoseconds ttl_chrono_;
    const std::uint64_t max_size_;
    const time::Clock& clock_;
    mutable std::mutex mutex_;
    std::unordered_map<Fingerprint, Entry, FingerprintHash> cache_;
    std::optional<time::MonoTime> last_cleanup_;
};

}  // namespace quenlo::broker::bridge
