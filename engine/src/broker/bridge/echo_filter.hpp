#pragma once
// The echoes of a bridge's own forwarded messages. A remote broker spoken to
// in MQTT 3.1.1 (or 3.1) sends a bridge back what the bridge itself published
// there when one of its remote subscriptions covers the topic (only MQTT 5
// has the "no local" subscription option). Each forwarded message that such a
// subscription covers is expected back once within the time-to-live; the
// first matching message that comes in is that echo and is not routed again
// to local subscribers, who already had the original.
//
//   EchoFilter echoes(Duration::from_secs(60), 10000);
//   echoes.expect("chat/a", payload);    // forwarded on a covered topic
//   echoes.consume("chat/a", payload);   // true: the echo, drop it
//   echoes.consume("chat/a", payload);   // false: a message of its own, route it
//
// A message is told by its topic and payload (SHA-256 over both, each
// preceded by its length): QoS and retain flag may differ on the way back.
// Expectations older than the time-to-live are removed when more than
// `max_size` are held, at most once a second; while more are held than that,
// no new one is recorded, so memory stays bounded.
//
// Thread safety: every member may be called from any thread; one mutex, held
// for a lookup and an insertion (or a cleaning), never across a wait.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "broker/bridge/loop_prevention.hpp"
#include "broker/config/duration.hpp"
#include "time/clock.hpp"

namespace quenlo::broker::bridge {

class EchoFilter {
public:
    EchoFilter(config::Duration ttl, std::uint64_t max_size, const time::Clock& clock = time::system_clock());

    void expect(std::string_view topic, std::string_view payload);
    // True when the message is the echo of one expected: that expectation is used up.
    bool consume(std::string_view topic, std::string_view payload);

    std::size_t size() const;

private:
    void drop_expired(time::MonoTime now);

    const std::chrono::nanoseconds ttl_;
    const std::uint64_t max_size_;
    const time::Clock& clock_;
    mutable std::mutex mutex_;
    // The times at which each message was forwarded, oldest first.
    std::unordered_map<Fingerprint, std::deque<time::MonoTime>, FingerprintHash> expected_;
    std::size_t count_ = 0;
    std::optional<time::MonoTime> last_cleanup_;
};

}  // namespace quenlo::broker::bridge
