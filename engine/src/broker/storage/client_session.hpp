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
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker/storage/stored_properties.hpp"
#include "broker/storage/stored_time.hpp"
#include "codec/qos.hpp"
#include "codec/will.hpp"
#include "session/lazy_map.hpp"
#include "session/persistent_map.hpp"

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

// A session's subscriptions, filter to options. A copy of the record shares
// them with the original, and a change copies one path of the trie: the
// record is copied on every change of a client's subscriptions (the store
// keeps the older one), and that must not cost what the client holds.
class SessionSubscriptions {
public:
    using Map = session::PersistentMap<std::string, StoredSubscription, session::StringHash>;

    SessionSubscriptions() = default;
    SessionSubscriptions(const std::unordered_map<std::string, StoredSubscription>& entries) {
        for (const auto& [filter, sub] : entries) set(filter, sub);
    }

    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    bool contains(std::string_view filter) const { return map_.contains(filter); }
    const StoredSubscription* find(std::string_view filter) const { return map_.find(filter); }
    // Throws std::out_of_range when absent.
    const StoredSubscription& at(std::string_view filter) const {
        if (const StoredSubscription* sub = find(filter)) return *sub;
        throw std::out_of_range("no subscription " + std::string(filter));
    }

    void set(std::string filter, StoredSubscription sub) { map_ = map_.set(std::move(filter), std::move(sub)); }
    bool erase(std::string_view filter) {
        Map next = map_.erase(filter);
        const bool removed = next.size() != map_.size();
        map_ = std::move(next);
        return removed;
    }
    // Removes every subscription for which pred(filter, options) holds; how many.
    template <typename Pred>
    std::size_t erase_if(Pred pred) {
        std::vector<std::string> gone;
        for (const auto& [filter, sub] : map_)
            if (pred(filter, sub)) gone.push_back(filter);
        for (const std::string& filter : gone) erase(filter);
        return gone.size();
    }

    // (filter, options) pairs, in no particular order.
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }

    friend bool operator==(const SessionSubscriptions& a, const SessionSubscriptions& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [filter, sub] : a) {
            const StoredSubscription* other = b.find(filter);
            if (!other || !(*other == sub)) return false;
        }
        return true;
    }

private:
    Map map_;
};

struct ChangeOnlyState {
    // Topic to the hash of the last payload delivered on a change-only subscription.
    session::LazyMap<std::string, std::uint64_t> last_payload_hashes;

    friend bool operator==(const ChangeOnlyState&, const ChangeOnlyState&) = default;
};

// One change of a session's subscriptions (a SUBSCRIBE, an UNSUBSCRIBE, a
// closed flow): the filters set, with their options, then those removed.
struct SubscriptionChanges {
    std::unordered_map<std::string, StoredSubscription> set;
    std::vector<std::string> removed;

    bool empty() const { return set.empty() && removed.empty(); }
    friend bool operator==(const SubscriptionChanges&, const SubscriptionChanges&) = default;
};

// The client's will is kept as the codec's own record.
using codec::WillMessage;
using codec::WillProperties;

struct ClientSession {
    std::string client_id;
    bool persistent = false;
    std::optional<std::uint32_t> expiry_interval;
    // Empty on most sessions, and then costs a pointer (as the map below).
    SessionSubscriptions subscriptions;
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
    void remove_subscription(std::string_view filter) { subscriptions.erase(filter); }
    void apply(const SubscriptionChanges& changes) {
        for (const auto& [filter, sub] : changes.set) subscriptions.set(filter, sub);
        for (const std::string& filter : changes.removed) subscriptions.erase(filter);
    }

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
