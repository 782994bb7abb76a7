#pragma once
// One client's subscription to one topic filter, as the router keeps it. A
// record is immutable once it is in the index and shared by every snapshot
// that lists it; a change of options replaces the record.
//
// (client_id, flow_id, share_group) identifies a record within one filter's
// list: a plain subscription and a shared one of the same filter are two
// subscriptions, as are two share groups. The filter text itself is the key
// the record is listed under and is not part of the record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/qos.hpp"

namespace quenlo::broker::router {

struct Subscription {
    std::optional<std::uint64_t> flow_id;
    std::string client_id;
    std::optional<std::string> share_group;
    std::optional<std::uint32_t> subscription_id;
    bool no_local = false;
    bool retain_as_published = false;
    codec::ProtocolVersion protocol_version = codec::ProtocolVersion::V5;
    bool change_only = false;
    codec::QoS qos = codec::QoS::AtMostOnce;  // granted
    std::uint8_t retain_handling = 0;

    // Filled in by the router when the record enters the index: the client's
    // delivery slot (stable while the client has records or is registered),
    // and the round-robin counter shared by every member of the share group.
    std::uint32_t slot = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> group_counter;

    // A record that the fast path may serve with an unchanged QoS 0 copy.
    bool simple() const {
        return qos == codec::QoS::AtMostOnce && !subscription_id && !share_group && !no_local && !change_only && !flow_id &&
               protocol_version == codec::ProtocolVersion::V5;
    }

    bool held_by(std::string_view client, const std::optional<std::uint64_t>& flow) const {
        return client_id == client && flow_id == flow;
    }
    bool same_identity(const Subscription& other) const {
        return held_by(other.client_id, other.flow_id) && share_group == other.share_group;
    }
};

using SubscriptionPtr = std::shared_ptr<const Subscription>;

}  // namespace quenlo::broker::router
