/*
 * Turns storage records into JSON text that the record reader takes back. Each encoder walks its
 * record once and feeds a JsonOut in output order, a key first and then its value, with shared
 * helpers for the parts that several records have in common. Nothing is checked along the way:
 * finish looks at the writer's state at the end and returns either the whole text or the error.
 * Member names and enumeration names are the stored format, so changing one makes existing files
 * unreadable or drops their data.
 */
#include "broker/storage/record_writer.hpp"

#include "broker/storage/json_out.hpp"
#include "broker/storage/session_presence.hpp"
#include "encoding/base64.hpp"

namespace quenlo::broker::storage {

namespace {

// Called after the key has been written, as are the helpers below, so something must follow even
// when the value is absent; the lambda handles a present one.
void put_u32(JsonOut& j, const std::optional<std::uint32_t>& v) {
    j.optional(v, [&](std::uint32_t x) { j.number(x); });
}
void put_u64(JsonOut& j, const std::optional<std::uint64_t>& v) {
    j.optional(v, [&](std::uint64_t x) { j.number(x); });
}
void put_text(JsonOut& j, const std::optional<std::string>& v) {
    j.optional(v, [&](const std::string& x) { j.string(x); });
}
void put_bytes(JsonOut& j, const std::optional<Bytes>& v) {
    j.optional(v, [&](const Bytes& x) { j.bytes(x); });
}
void put_flag(JsonOut& j, const std::optional<bool>& v) {
    j.optional(v, [&](bool x) { j.boolean(x); });
}
// Written as pairs, because a name may occur more than once and the order counts:
// {"a","1"},{"a","2"} becomes [["a","1"],["a","2"]]. An object would repeat a member name. With no
// properties the result is an empty array.
void put_user_properties(JsonOut& j, const UserProperties& props) {
    j.begin_array();
    for (const auto& [name, value] : props) {
        j.begin_array();
        j.string(name);
        j.string(value);
        j.end_array();
    }
    j.end_array();
}
// Stored by name and not by number, so the enumerators' numeric values do not matter to stored
// files.
void put_qos(JsonOut& j, QoS q) { j.string(codec::qos_name(q)); }

// The five kept PUBLISH properties, in their stored order.
void put_stored_properties(JsonOut& j, const UserProperties& user_properties,
                           const std::optional<std::string>& content_type,
                           const std::optional<std::string>& response_topic,
                           const std::optional<Bytes>& correlation_data,
                           const std::optional<bool>& payload_format_indicator) {
    // Continues an object the caller has opened and leaves it open, so that more members can
    // follow, as they do in the in-flight record.
    j.key("user_properties");
    put_user_properties(j, user_properties);
    j.key("content_type");
    put_text(j, content_type);
    j.key("response_topic");
    put_text(j, response_topic);
    j.key("correlation_data");
    put_bytes(j, correlation_data);
    j.key("payload_format_indicator");
    put_flag(j, payload_format_indicator);
}

// Used for whole sessions and for subscription changes alike, so a subscription has the same form
// in both and a new member reaches both.
void put_subscription(JsonOut& j, const StoredSubscription& s) {
    j.begin_object();
    j.key("qos");
    put_qos(j, s.qos);
    j.key("no_local");
    j.boolean(s.no_local);
    j.key("retain_as_published");
    j.boolean(s.retain_as_published);
    j.key("retain_handling");
    j.number(s.retain_handling);
    j.key("subscription_id");
    put_u32(j, s.subscription_id);
    j.key("protocol_version");
    j.number(s.protocol_version);
    j.key("change_only");
    j.boolean(s.change_only);
    j.key("flow_id");
    put_u64(j, s.flow_id);
    j.end_object();
}

// Does not use put_stored_properties: the will keeps its properties in a nested object, with two
// members more, in another order, and with shared bytes for the correlation data.
void put_will(JsonOut& j, const WillMessage& w) {
    j.begin_object();
    j.key("topic");
    j.string(w.topic);
    j.key("payload");
    j.bytes(w.payload.span());
    j.key("qos");
    put_qos(j, w.qos);
    j.key("retain");
    j.boolean(w.retain);
    j.key("properties");
    const WillProperties& p = w.properties;
    // This inner object must be closed before the outer one, hence the two end_object calls at the
    // end. Its user_properties member is written even when empty, because the reader refuses a
    // will without it.
    j.begin_object();
    j.key("will_delay_interval");
    put_u32(j, p.will_delay_interval);
    j.key("payload_format_indicator");
    put_flag(j, p.payload_format_indicator);
    j.key("message_expiry_interval");
    put_u32(j, p.message_expiry_interval);
    j.key("content_type");
    put_text(j, p.content_type);
    j.key("response_topic");
    put_text(j, p.response_topic);
    j.key("correlation_data");
    j.optional(p.correlation_data, [&](const codec::SharedBytes& x) { j.bytes(x.span()); });
    j.key("user_properties");
    put_user_properties(j, p.user_properties);
    j.end_object();
    j.end_object();
}

// Shared by the single-record file and the snapshot, so a retained message reads the same from
// either.
void put_retained(JsonOut& j, const RetainedMessage& m) {
    j.begin_object();
    j.key("topic");
    j.string(m.topic);
    j.key("payload");
    j.bytes(m.payload);
    j.key("qos");
    put_qos(j, m.qos);
    j.key("retain");
    j.boolean(m.retain);
    j.key("stored_at_secs");
    j.number(m.stored_at_secs);
    j.key("message_expiry_interval");
    put_u32(j, m.message_expiry_interval);
    // Kept in a local so that one call supplies all five properties and they stay alive while they
    // are written.
    const StoredProperties p = m.stored_properties();
    put_stored_properties(j, p.user_properties, p.content_type, p.response_topic, p.correlation_data,
                          p.payload_format_indicator);
    j.end_object();
}

// Comes last, once all objects and arrays are closed. On an error the text written so far is not
// returned, so a caller cannot store half a record.
Encoded finish(JsonOut& j) {
    if (!j.ok()) return std::unexpected(j.error());
    return j.take();
}

}  // namespace

Encoded encode_record(const ClientSession& s) {
    JsonOut j(true);
    j.begin_object();
    j.key("client_id");
    j.string(s.client_id);
    j.key("persistent");
    j.boolean(s.persistent);
    j.key("expiry_interval");
    put_u32(j, s.expiry_interval);
    j.key("subscriptions");
    j.begin_object();
    for (const auto& [filter, sub] : s.subscriptions) {
        j.key(filter);
        put_subscription(j, sub);
    }
    j.end_object();
    j.key("will_message");
    // The will is held by pointer and not as an optional, so its absence is written out by hand;
    // the key above already needs a value.
    if (s.will_message) {
        put_will(j, *s.will_message);
    } else {
        j.null();
    }
    j.key("will_delay_interval");
    put_u32(j, s.will_delay_interval);
    j.key("receive_maximum");
    j.number(s.receive_maximum);
    j.key("change_only_state");
    // Both levels are written even when there are no hashes, giving {"last_payload_hashes":{}}.
    // The reader accepts a session without change_only_state but refuses one whose state lacks the
    // inner member.
    j.begin_object();
    j.key("last_payload_hashes");
    j.begin_object();
    for (const auto& [topic, hash] : s.change_only_state.last_payload_hashes) {
        j.key(topic);
        // A full 64-bit integer, which may exceed 2^53; tools that read JSON numbers as doubles
        // would alter it.
        j.number(hash);
    }
    j.end_object();
    j.end_object();
    j.key("user_id");
    put_text(j, s.user_id);
    j.key("connected");
    // Stands in the file for last_seen, which is not written itself, nor is created_at. The reader
    // needs this flag to tell a session stored while its client was connected from one that had
    // ended.
    j.boolean(is_still_connected(s));
    j.end_object();
    return finish(j);
}

Encoded encode_record(const QueuedMessage& m) {
    JsonOut j(true);
    j.begin_object();
    j.key("topic");
    j.string(m.topic);
    // Base64: a third above the payload, where an array of numbers is four
    // to nine times its size (every queued copy is a file of its own).
    j.key("payload");
    // The reader takes this text as well as the array of numbers found in older files. The other
    // records still write their payloads as arrays.
    j.string(encoding::base64_encode(m.payload));
    j.key("client_id");
    j.string(m.client_id);
    j.key("qos");
    put_qos(j, m.qos);
    j.key("queued_at_secs");
    j.number(m.queued_at_secs);
    j.key("message_expiry_interval");
    put_u32(j, m.message_expiry_interval);
    j.key("packet_id");
    j.optional(m.packet_id, [&](std::uint16_t id) { j.number(id); });
    put_stored_properties(j, m.user_properties, m.content_type, m.response_topic, m.correlation_data,
                          m.payload_format_indicator);
    j.end_object();
    return finish(j);
}

Encoded encode_record(const InflightMessage& m) {
    JsonOut j(true);
    j.begin_object();
    j.key("client_id");
    j.string(m.client_id);
    j.key("packet_id");
    j.number(m.packet_id);
    j.key("direction");
    j.string(direction_name(m.direction));
    j.key("phase");
    j.string(phase_name(m.phase));
    j.key("topic");
    j.string(m.topic);
    j.key("payload");
    j.bytes(m.payload);
    j.key("qos");
    put_qos(j, m.qos);
    j.key("retain");
    j.boolean(m.retain);
    j.key("stored_at_secs");
    j.number(m.stored_at_secs);
    j.key("message_expiry_interval");
    put_u32(j, m.message_expiry_interval);
    j.key("expires_at_secs");
    put_u64(j, m.expires_at_secs);
    put_stored_properties(j, m.user_properties, m.content_type, m.response_topic, m.correlation_data,
                          m.payload_format_indicator);
    // These two follow the shared properties and so are the last of the 18 fields. The reader's
    // array form goes by position, so a member added in the middle would shift those after it.
    j.key("send_order");
    j.number(m.send_order);
    j.key("queued_as");
    put_text(j, m.queued_as);
    j.end_object();
    return finish(j);
}

// Holds a difference and not a full list: filters to add or replace with their subscriptions, then
// the names of those to drop. Both members are written even when empty, as
// {"set":{},"removed":[]}.
Encoded encode_record(const SubscriptionChanges& c) {
    JsonOut j(false);
    j.begin_object();
    j.key("set");
    j.begin_object();
    for (const auto& [filter, sub] : c.set) {
        j.key(filter);
        put_subscription(j, sub);
    }
    j.end_object();
    j.key("removed");
    j.begin_array();
    for (const std::string& filter : c.removed) j.string(filter);
    j.end_array();
    j.end_object();
    return finish(j);
}

Encoded encode_record(const RetainedMessage& m) {
    JsonOut j(true);
    put_retained(j, m);
    return finish(j);
}

Encoded encode_snapshot(std::uint64_t generation, const RetainedMap& messages) {
    JsonOut j(false);
    j.begin_object();
    // Goes ahead of the messages so that a snapshot damaged further on still gives up its
    // generation when salvaged.
    j.key("generation");
    j.number(generation);
    j.key("messages");
    j.begin_object();
    for (const auto& [topic, message] : messages) {
        j.key(topic);
        // The record repeats the topic that is already its key, so it is complete on its own. The
        // mapped pointer must not be null.
        put_retained(j, *message);
    }
    j.end_object();
    j.end_object();
    return finish(j);
}

}  // namespace quenlo::broker::storage
