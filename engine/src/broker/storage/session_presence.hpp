#pragma once
// Whether a stored session's client is connected, told by its last_seen.
//
// While the client's network connection is open, the session's last_seen
// stands at `kStillConnected`, a moment so far ahead that no expiry interval
// runs out from it: a connected client's session never expires, when it is
// read or in a clean-up. When the connection closes, last_seen becomes that
// moment and the Session Expiry Interval counts from there.
//
// A session file says "connected": true for such a record. A file that still
// says so after a restart was written while its client was connected, and the
// broker stopped without that client's disconnect: its expiry counts from the
// moment it is read after the restart, never from the file's last write, and
// the file backend writes it again as disconnected.
//
//   session.last_seen = kStillConnected;   // at CONNECT
//   session.last_seen = closed_at;         // at the end of the connection

#include <chrono>
#include <cstdint>

#include "broker/storage/client_session.hpp"

namespace quenlo::broker::storage {

// Far enough from the clock's end that adding any interval stays in range.
inline constexpr SystemTime kStillConnected =
    SystemTime::max() - std::chrono::seconds(UINT32_MAX) - std::chrono::hours(24);

inline bool is_still_connected(const ClientSession& session) { return session.last_seen == kStillConnected; }

// The Session Expiry Interval of a session that does not expire [MQTT-3.1.2-23]
// (counted from last_seen it would end some 136 years on): none is scheduled.
inline constexpr std::uint32_t kNeverExpires = 0xFFFFFFFF;

}  // namespace quenlo::broker::storage
