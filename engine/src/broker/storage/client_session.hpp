#pragma once
// The stored state of one client's session, keyed by client identifier.
//
// `created_at` and `last_seen` live only in memory: set when the session is
// built, and when it is read back from a file (last_seen then comes from the
// file's modification time, so a session of a client that never returns
// still expires). `last_seen` starts the session expiry interval.
//
// operator== compares the stored fields only: two reads of one file are
// equal although they were read at different times.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "broker/storage/stored_properties.hpp"
#include "broker/storage/stored_time.hpp"
#include "codec/qos.hpp"
#include "codec/will.hpp"
#include "session/lazy_map.hpp"

namespace quenlo::broker::storage {

using codec::QoS;

struct StoredSubscription {
    QoS qos = QoS::AtMostOnce;
    bool no_local = false;
    bool retain_as_published = false;
    std::uint8_t retain_handling = 0;
    std::optional<std::uint32_t> subscription_id;
    std::uint8_t protocol_version = 5;
    bool change_only = false;
    std::optional<std::uint64_t> flow_id;

    friend bool operator==(const StoredSubscription&, const StoredSubscription&) = default;
};

struct ChangeOnlyState {
    // Topic to the hash of the last payload delivered on a change-only subscription.
    session::LazyMap<std::string, std::uint64_t> last_payload_hashes;

    friend bool operator==(const ChangeOnlyState&, const ChangeOnlyState&) = default;
};

// The client's will is kept as the codec's own record.
using codec::WillMessage;
using codec::WillProperties;

struct ClientSession {
    std::string client_id;
    bool persistent = false;
    std::optional<std::uint32_t> expiry_interval;
    // Both maps are empty on most sessions, and then cost a pointer each.
    session::LazyMap<std::string, StoredSubscription> subscriptions;
    // Shared, never changed in place: the connection's copy and every stored
    // copy of the record point to one will (and a session without one holds
    // no room for it).
    std::shared_ptr<const WillMessage> will_message;
    std::optional<std::uint32_t> will_delay_interval;
    std::uint16_t receive_maximum = 65535;
    ChangeOnlyState change_only_state;
    std::optional<std::string> user_id;

    // In memory only.
    SystemTime created_at{};
    SystemTime last_seen{};

    // A session built now, with nothing set but its identity.
    static ClientSession create(std::string client_id, bool persistent, std::optional<std::uint32_t> expiry_interval,
                                SystemTime now = system_now());

    // Removes the subscription whose filter equals `filter` exactly.
    void remove_subscription(std::string_view filter) { subscriptions.erase(std::string(filter)); }

    // Expired when an expiry interval is set and `now` is strictly later than
    // last_seen plus that interval; without one it never expires by time.
    bool is_expired(SystemTime now) const {
        return expiry_interval && now > add_secs(last_seen, *expiry_interval);
    }
    bool is_expired() const { return is_expired(system_now()); }

    static bool same_will(const std::shared_ptr<const WillMessage>& a, const std::shared_ptr<const WillMessage>& b) {
        return a == b || (a && b && *a == *b);
    }

    friend bool operator==(const ClientSession& a, const ClientSession& b) {
        return a.client_id == b.client_id && a.persistent == b.persistent && a.expiry_interval == b.expiry_interval &&
               a.subscriptions == b.subscriptions && same_will(a.will_message, b.will_message) &&
               a.will_delay_interval == b.will_delay_interval && a.receive_maximum == b.receive_maximum &&
               a.change_only_state == b.change_only_state && a.user_id == b.user_id;
    }
};

inline ClientSession ClientSession::create(std::string client_id, bool persistent,
                                           std::optional<std::uint32_t> expiry_interval, SystemTime now) {
    ClientSession s;
    s.client_id = std::move(client_id);
    s.persistent = persistent;
    s.expiry_interval = expiry_interval;
    s.created_at = now;
    s.last_seen = now;
    return s;
}

}  // namespace quenlo::broker::storage
