/*
 * Reduces a message to a digest and keeps a map from digest to the time it was recorded.
 * check_and_record hashes before it takes the mutex, cleans the map if it is over its threshold,
 * and then either reports a live entry or writes a new one. cleanup takes no lock itself and
 * relies on its caller holding it.
 */
#include "broker/bridge/loop_prevention.hpp"

#include <cstring>

#include <fmt/format.h>

#include "broker/bridge/log_target.hpp"
#include "crypto/digest.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

// Fills from the last byte backwards, so the result does not depend on the host's byte order: 258
// gives six zero bytes, then 1, 2.
std::array<std::uint8_t, 8> big_endian(std::uint64_t n) {
    std::array<std::uint8_t, 8> be{};
    for (int i = 7; i >= 0; --i, n >>= 8) be[i] = static_cast<std::uint8_t>(n);
    return be;
}

}  // namespace

LoopPrevention::LoopPrevention(config::Duration ttl, std::uint64_t max_size, const time::Clock& clock)
    : ttl_(ttl), ttl_chrono_(ttl.to_chrono()), max_size_(max_size), clock_(clock) {}

std::size_t FingerprintHash::operator()(const Fingerprint& f) const noexcept {
    std::size_t h;
    std::memcpy(&h, f.data(), sizeof h);  // already a uniform digest
    return h;
}

Fingerprint topic_and_payload_digest(std::string_view topic, std::string_view payload,
                                     std::span<const std::uint8_t> tail) {
    // Without the lengths, topic "ab" with payload "c" and topic "a" with payload "bc" would hash
    // the same bytes.
    const auto topic_len = big_endian(topic.size());
    const auto payload_len = big_endian(payload.size());
    const std::span<const std::uint8_t> parts[] = {topic_len, crypto::bytes_of(topic), payload_len,
                                                   crypto::bytes_of(payload), tail};
    return crypto::sha256_of_parts(parts);
}

Fingerprint LoopPrevention::fingerprint(const codec::PublishPacket& publish) {
    const std::uint8_t tail[2] = {codec::qos_value(publish.qos), static_cast<std::uint8_t>(publish.retain ? 1 : 0)};
    return topic_and_payload_digest(publish.topic.view(), publish.payload.view(), tail);
}

bool LoopPrevention::check_and_record(const codec::PublishPacket& publish) {
    const Fingerprint key = fingerprint(publish);
    std::lock_guard lock(mutex_);
    const time::MonoTime now = clock_.mono();
    // The size is tested before the insertion and with a strict comparison: with a maximum of 2,
    // the fourth distinct message is the first to trigger a cleaning.
    if (cache_.size() > max_size_ && (!last_cleanup_ || now - *last_cleanup_ >= kCleanupSpacing)) cleanup(now);
    auto it = cache_.find(key);
    // An entry aged exactly the TTL has expired, and a zero TTL matches nothing. A hit leaves
    // seen_at alone, so steady repeats cannot extend the window.
    if (it != cache_.end() && now - it->second.seen_at < ttl_chrono_) {
        if (!it->second.loop_logged) {
            QLOG_DEBUG(kLoopPreventionTarget, fmt::format("Message loop detected for topic: {}", publish.topic.view()));
            it->second.loop_logged = true;
        }
        return true;
    }
    // An expired entry may still be in the map; it must be overwritten, which also lets the next
    // loop be logged again.
    cache_.insert_or_assign(key, Entry{now, false});
    QLOG_DEBUG(kLoopPreventionTarget, fmt::format("Message fingerprint recorded for topic: {}, cache size: {}",
                                                  publish.topic.view(), cache_.size()));
    return false;
}

void LoopPrevention::cleanup(time::MonoTime now) {
    // Noted even if nothing gets erased, so a map full of live entries is not scanned on every
    // call.
    last_cleanup_ = now;
    std::erase_if(cache_, [&](const auto& kv) {
        const auto age = now > kv.second.seen_at ? now - kv.second.seen_at : time::MonoTime::duration::zero();
        return age >= ttl_chrono_;
    });
    QLOG_DEBUG(kLoopPreventionTarget, fmt::format("Loop prevention cache cleaned, size: {}", cache_.size()));
}

std::size_t LoopPrevention::size() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

}  // namespace quenlo::broker::bridge
