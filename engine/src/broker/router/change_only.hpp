#pragma once
// Change-only delivery: a subscriber marked change-only receives a message
// only when its payload differs from the last payload delivered to it on the
// same topic. The state keeps one 64-bit payload hash per topic (SipHash-1-3
// with zero keys over the length as a little-endian u64 followed by the
// bytes) and at most kMaxChangeOnlyTopics topics per client.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "broker/storage/client_session.hpp"

namespace quenlo::broker::router {

inline constexpr std::size_t kMaxChangeOnlyTopics = 10'000;

std::uint64_t payload_hash(std::span<const std::uint8_t> payload);

// True when nothing was recorded for the topic or the recorded hash differs.
bool payload_changed(const storage::ChangeOnlyState& state, std::string_view topic,
                     std::span<const std::uint8_t> payload);

// Records the payload as the topic's last delivered one. A new topic in a
// full state first evicts one other topic (an arbitrary one); replacing the
// hash of a known topic never evicts.
void record_payload(storage::ChangeOnlyState& state, std::string_view topic, std::span<const std::uint8_t> payload);

}  // namespace quenlo::broker::router
