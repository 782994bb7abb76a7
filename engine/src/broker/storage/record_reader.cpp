/*
 * Reads the broker's stored JSON records back into their structs. Each record type has a table of
 * its members, with a default for those that a file may lack, and the tables nest: a session holds
 * subscriptions and a will, a snapshot holds retained messages. The decode functions run a text
 * through its table and give either a whole record or an error text. For a damaged snapshot there
 * is a second way, which walks the JSON piece by piece and decodes each message alone, so that one
 * bad message does not cost the others. Deadlines held only in memory are not set here.
 */
#include "broker/storage/record_reader.hpp"

#include "broker/storage/session_presence.hpp"
#include "encoding/base64.hpp"
#include "json/enumeration.hpp"
#include "json/kinds.hpp"
#include "json/record.hpp"

namespace quenlo::broker::storage {

namespace {

namespace k = json::kind;
using json::field;
using json::none_if_missing;
using json::or_value;

// Built on the first call and kept until the program ends, as are the other tables here. The names
// are the file format: renaming one would make existing files unreadable.
const json::EnumSpec<QoS>& qos_spec() {
    static const json::EnumSpec<QoS> spec({json::unit_variant("AtMostOnce", QoS::AtMostOnce),
                                           json::unit_variant("AtLeastOnce", QoS::AtLeastOnce),
                                           json::unit_variant("ExactlyOnce", QoS::ExactlyOnce)});
    return spec;
}

const json::EnumSpec<InflightDirection>& direction_spec() {
    static const json::EnumSpec<InflightDirection> spec(
        {json::unit_variant("Inbound", InflightDirection::Inbound),
         json::unit_variant("Outbound", InflightDirection::Outbound)});
    return spec;
}

// The phase is stored by name, so the enumerators can be reordered without touching files; a new
// phase needs a line here before it can be read back.
const json::EnumSpec<InflightPhase>& phase_spec() {
    static const json::EnumSpec<InflightPhase> spec(
        {json::unit_variant("AwaitingPubrec", InflightPhase::AwaitingPubrec),
         json::unit_variant("AwaitingPubrel", InflightPhase::AwaitingPubrel),
         json::unit_variant("AwaitingPubcomp", InflightPhase::AwaitingPubcomp),
         json::unit_variant("AwaitingPuback", InflightPhase::AwaitingPuback)});
    return spec;
}

auto qos_kind() { return json::kind::enumeration(qos_spec()); }
const auto bytes_kind = k::list(k::u8);
// A byte sequence kept as the codec's shared bytes (the will's fields).
const auto shared_bytes_kind = k::then(bytes_kind, [](Bytes b) -> std::expected<codec::SharedBytes, std::string> {
    // The bytes are first read as an ordinary list, so a bad element is reported by bytes_kind;
    // this step only copies and has no failure of its own.
    return codec::SharedBytes::copy_of(std::span<const std::uint8_t>(b));
});
// A list of name and value pairs, not a JSON object, since user properties may repeat a name and
// their order has to survive.
const auto user_properties_kind = k::list(k::pair(k::string, k::string));

// A queued message's payload: base64 text as written now, or an array of
// byte values as files of earlier versions hold it.
struct QueuedPayload {
    using value_type = Bytes;
    // Shared by both read overloads. With a reader at hand the error is tied to its position in
    // the text; r is null when the value was already parsed, and the message then goes out without
    // one.
    static json::ReadResult<Bytes> decoded(std::string_view text, json::JsonTextReader* r) {
        auto bytes = encoding::base64_decode(text);
        if (bytes) return std::move(*bytes);
        std::string message = "invalid base64 payload: " + bytes.error().to_string();
        if (r) return std::unexpected(r->error_here(message));
        return json::fail(std::move(message));
    }
    json::ReadResult<Bytes> read(json::JsonTextReader& r) const {
        // The first character decides the form: a quote means base64, and anything else goes to
        // the list reader, which also reports values that are neither. Peeking consumes no part of
        // the value, so either reader starts at its beginning.
        if (r.peek_after_whitespace() != '"') return bytes_kind.read(r);
        auto text = r.read_string();
        if (!text) return std::unexpected(text.error());
        return decoded(*text, &r);
    }
    json::ReadResult<Bytes> read(json::Value&& v) const {
        // Same choice as above for a value already held in memory, so both ways of reading accept
        // the same payloads.
        if (!v.is_string()) return bytes_kind.read(std::move(v));
        return decoded(v.as_string(), nullptr);
    }
};

// Members that default when absent, also at the end of the array form.
template <typename T>
auto absent() {
    return or_value(std::optional<T>{});
}
template <typename T>
auto absent_on_heap() {
    return or_value(codec::HeapOptional<T>{});
}

// An optional value of `kind`, kept on the heap (as a retained message keeps
// its text and byte properties).
template <typename K>
auto on_heap(K kind) {
    using T = typename K::value_type;
    // The inner kind reads as usual and only its result is moved into the heap form, so an empty
    // optional stays empty and errors stay those of the inner kind.
    return k::then(k::optional(std::move(kind)),
                   [](std::optional<T>&& v) -> std::expected<codec::HeapOptional<T>, std::string> {
                       return codec::HeapOptional<T>(std::move(v));
                   });
}

const json::RecordSpec<StoredSubscription>& subscription_spec() {
    using S = StoredSubscription;
    // The order of the members is also their order in the array form, so a new one belongs at the
    // end and needs a default. An older file without a protocol version is taken as MQTT 5, and
    // one without retain handling as 0, which sends retained messages on subscribing. The first
    // three members have no default.
    static const json::RecordSpec<S> spec(
        "StoredSubscription",
        {
            field("qos", &S::qos, qos_kind()),
            field("no_local", &S::no_local, k::boolean),
            field("retain_as_published", &S::retain_as_published, k::boolean),
            field("retain_handling", &S::retain_handling, k::u8, or_value(std::uint8_t{0})),
            field("subscription_id", &S::subscription_id, k::optional(k::u32), none_if_missing),
            field("protocol_version", &S::protocol_version, k::u8, or_value(std::uint8_t{5})),
            field("change_only", &S::change_only, k::boolean, or_value(false)),
            field("flow_id", &S::flow_id, k::optional(k::u64), absent<std::uint64_t>()),
        });
    return spec;
}

const json::RecordSpec<ChangeOnlyState>& change_only_spec() {
    using C = ChangeOnlyState;
    // The hashes take up the full 64 bits, so they are read as integers; a detour through floating
    // point would change large ones and break comparisons.
    static const json::RecordSpec<C> spec(
        "ChangeOnlyState",
        {
            field("last_payload_hashes", &C::last_payload_hashes,
                  k::map_as<std::unordered_map<std::string, std::uint64_t>>(k::u64)),
        });
    return spec;
}

const json::RecordSpec<WillProperties>& will_properties_spec() {
    using W = WillProperties;
    // Here user_properties has no default, unlike in the message records below: a will without any
    // must still hold an empty list.
    static const json::RecordSpec<W> spec(
        "WillProperties",
        {
            field("will_delay_interval", &W::will_delay_interval, k::optional(k::u32), none_if_missing),
            field("payload_format_indicator", &W::payload_format_indicator, k::optional(k::boolean), none_if_missing),
            field("message_expiry_interval", &W::message_expiry_interval, k::optional(k::u32), none_if_missing),
            field("content_type", &W::content_type, k::optional(k::string), none_if_missing),
            field("response_topic", &W::response_topic, k::optional(k::string), none_if_missing),
            field("correlation_data", &W::correlation_data, k::optional(shared_bytes_kind), none_if_missing),
            field("user_properties", &W::user_properties, user_properties_kind),
        });
    return spec;
}

const json::RecordSpec<WillMessage>& will_spec() {
    using W = WillMessage;
    // A will's payload is read as an array of byte values only; the base64 form belongs to queued
    // messages.
    static const json::RecordSpec<W> spec(
        "WillMessage",
        {
            field("topic", &W::topic, k::string),
            field("payload", &W::payload, shared_bytes_kind),
            field("qos", &W::qos, qos_kind()),
            field("retain", &W::retain, k::boolean),
            field("properties", &W::properties, k::record(will_properties_spec())),
        });
    return spec;
}

const json::RecordSpec<ClientSession>& session_spec() {
    using S = ClientSession;
    // Two members go through setters because the session holds them in another shape than the file
    // does. A missing receive_maximum becomes 65535, the value MQTT 5 assumes when a client names
    // none. Neither created_at nor a last_seen time is among the members; decode_client_session
    // fills those in.
    static const json::RecordSpec<S> spec(
        "ClientSession",
        {
            field("client_id", &S::client_id, k::string),
            field("persistent", &S::persistent, k::boolean),
            field("expiry_interval", &S::expiry_interval, k::optional(k::u32), none_if_missing),
            field("subscriptions", &S::subscriptions,
                  k::map_as<std::unordered_map<std::string, StoredSubscription>>(k::record(subscription_spec()))),
            json::field_with<S>(
                "will_message", k::optional(k::record(will_spec())),
                [](S& s, std::optional<WillMessage>&& w) {
                    // A session without a will gets a null pointer, so users of will_message must
                    // test it. The message is const because copies of the session share it.
                    s.will_message = w ? std::make_shared<const WillMessage>(std::move(*w)) : nullptr;
                },
                none_if_missing),
            field("will_delay_interval", &S::will_delay_interval, k::optional(k::u32), none_if_missing),
            field("receive_maximum", &S::receive_maximum, k::u16, or_value(std::uint16_t{65535})),
            field("change_only_state", &S::change_only_state, k::record(change_only_spec()),
                  or_value(ChangeOnlyState{})),
            field("user_id", &S::user_id, k::optional(k::string), absent<std::string>()),
            // A later addition: a file without it reads as a disconnected client's.
            json::field_with<S>(
                "connected", k::boolean,
                [](S& s, bool&& connected) {
                    // The flag is not kept as such: true puts the marker kStillConnected into
                    // last_seen, and false leaves last_seen for decode_client_session to set.
                    if (connected) s.last_seen = kStillConnected;
                },
                or_value(false)),
        });
    return spec;
}

const json::RecordSpec<QueuedMessage>& queued_spec() {
    using Q = QueuedMessage;
    // The only table that takes a payload in two forms. The deadline is no member: after reading,
    // restore_expiry has to be called, or the message will not expire however old it is.
    static const json::RecordSpec<Q> spec(
        "QueuedMessage",
        {
            field("topic", &Q::topic, k::string),
            field("payload", &Q::payload, QueuedPayload{}),
            field("client_id", &Q::client_id, k::string),
            field("qos", &Q::qos, qos_kind()),
            field("queued_at_secs", &Q::queued_at_secs, k::u64),
            field("message_expiry_interval", &Q::message_expiry_interval, k::optional(k::u32), none_if_missing),
            field("packet_id", &Q::packet_id, k::optional(k::u16), none_if_missing),
            // Later additions: files written before them still read.
            field("user_properties", &Q::user_properties, user_properties_kind, or_value(UserProperties{})),
            field("content_type", &Q::content_type, k::optional(k::string), absent<std::string>()),
            field("response_topic", &Q::response_topic, k::optional(k::string), absent<std::string>()),
            field("correlation_data", &Q::correlation_data, k::optional(bytes_kind), absent<Bytes>()),
            field("payload_format_indicator", &Q::payload_format_indicator, k::optional(k::boolean),
                  absent<bool>()),
        });
    return spec;
}

const json::RecordSpec<InflightMessage>& inflight_spec() {
    using I = InflightMessage;
    // Because expires_at_secs is stored, an in-flight message expires correctly straight after
    // reading. An older record without send_order gets 0, so all such records tie when compared by
    // it.
    static const json::RecordSpec<I> spec(
        "InflightMessage",
        {
            field("client_id", &I::client_id, k::string),
            field("packet_id", &I::packet_id, k::u16),
            field("direction", &I::direction, json::kind::enumeration(direction_spec())),
            field("phase", &I::phase, json::kind::enumeration(phase_spec())),
            field("topic", &I::topic, k::string),
            field("payload", &I::payload, bytes_kind),
            field("qos", &I::qos, qos_kind()),
            field("retain", &I::retain, k::boolean),
            field("stored_at_secs", &I::stored_at_secs, k::u64),
            field("message_expiry_interval", &I::message_expiry_interval, k::optional(k::u32), none_if_missing),
            field("expires_at_secs", &I::expires_at_secs, k::optional(k::u64), none_if_missing),
            field("user_properties", &I::user_properties, user_properties_kind, or_value(UserProperties{})),
            field("content_type", &I::content_type, k::optional(k::string), none_if_missing),
            field("response_topic", &I::response_topic, k::optional(k::string), none_if_missing),
            field("correlation_data", &I::correlation_data, k::optional(bytes_kind), none_if_missing),
            field("payload_format_indicator", &I::payload_format_indicator, k::optional(k::boolean),
                  none_if_missing),
            field("send_order", &I::send_order, k::u64, or_value(std::uint64_t{0})),
            field("queued_as", &I::queued_as, k::optional(k::string), none_if_missing),
        });
    return spec;
}

const json::RecordSpec<RetainedMessage>& retained_spec() {
    using R = RetainedMessage;
    // Text and byte properties use the heap kinds to match the struct's fields, and their defaults
    // must be of the same heap type. As with queued messages the deadline is not stored, so the
    // caller has to run restore_expiry.
    static const json::RecordSpec<R> spec(
        "RetainedMessage",
        {
            field("topic", &R::topic, k::string),
            field("payload", &R::payload, bytes_kind),
            field("qos", &R::qos, qos_kind()),
            field("retain", &R::retain, k::boolean),
            field("stored_at_secs", &R::stored_at_secs, k::u64),
            field("message_expiry_interval", &R::message_expiry_interval, k::optional(k::u32), none_if_missing),
            field("user_properties", &R::user_properties, user_properties_kind, or_value(UserProperties{})),
            field("content_type", &R::content_type, on_heap(k::string), absent_on_heap<std::string>()),
            field("response_topic", &R::response_topic, on_heap(k::string), absent_on_heap<std::string>()),
            field("correlation_data", &R::correlation_data, on_heap(bytes_kind), absent_on_heap<Bytes>()),
            field("payload_format_indicator", &R::payload_format_indicator, k::optional(k::boolean),
                  absent<bool>()),
        });
    return spec;
}

const json::RecordSpec<SnapshotFile>& snapshot_spec() {
    using F = SnapshotFile;
    // Strict reading: a single bad message fails the whole snapshot, which is when
    // salvage_snapshot is of use. The map's keys come from the file and are not compared with the
    // topic inside each record.
    static const json::RecordSpec<F> spec(
        "SnapshotFile",
        {
            field("generation", &F::generation, k::u64),
            field("messages", &F::messages,
                  k::map_as<std::unordered_map<std::string, RetainedMessage>>(k::record(retained_spec()))),
        });
    return spec;
}

template <typename T>
Decoded<T> read_text(std::string_view text, const json::RecordSpec<T>& spec) {
    auto record = json::read_whole_text(text, k::record(spec));
    // Flattens the reader's error into the plain string that Decoded carries, ready to be put
    // behind a file name.
    if (!record) return std::unexpected(record.error().to_string());
    return std::move(*record);
}

}  // namespace

// The file holds no times for a session, so now stands in for them. A caller that knows better,
// such as one with the file's modification time, passes or sets its own.
Decoded<ClientSession> decode_client_session(std::string_view text, SystemTime now) {
    auto session = read_text(text, session_spec());
    if (session) {
        session->created_at = now;
        // The marker has to be tested before last_seen is written, as overwriting it would lose
        // the fact that the client was connected when the file was written.
        if (!is_still_connected(*session)) session->last_seen = now;
    }
    return session;
}

// In this record and the retained one expires_at comes back empty, so is_expired says false until
// restore_expiry has run.
Decoded<QueuedMessage> decode_queued_message(std::string_view text) { return read_text(text, queued_spec()); }
Decoded<InflightMessage> decode_inflight_message(std::string_view text) { return read_text(text, inflight_spec()); }
Decoded<RetainedMessage> decode_retained_message(std::string_view text) { return read_text(text, retained_spec()); }
Decoded<SnapshotFile> decode_snapshot(std::string_view text) { return read_text(text, snapshot_spec()); }
Decoded<SubscriptionChanges> decode_subscription_changes(std::string_view text) {
    using C = SubscriptionChanges;
    // Neither member has a default, so a change that removes nothing still needs an empty removed
    // list.
    static const json::RecordSpec<C> spec(
        "SubscriptionChanges",
        {
            field("set", &C::set,
                  k::map_as<std::unordered_map<std::string, StoredSubscription>>(k::record(subscription_spec()))),
            field("removed", &C::removed, k::list(k::string)),
        });
    return read_text(text, spec);
}

namespace {

// The reader's next value as its own text, when it is whole JSON; nothing
// when it is not (what follows it cannot be told apart then).
std::optional<std::string_view> next_value_text(json::JsonTextReader& r) {
    (void)r.peek_after_whitespace();
    // Taken after the whitespace is passed, so the piece begins at the value's own first
    // character.
    const std::size_t start = r.offset();
    if (!r.skip_value()) return std::nullopt;
    // A view into the reader's text, not a copy: it must not outlive the text given to
    // salvage_snapshot.
    return r.text().substr(start, r.offset() - start);
}

// One message of a damaged snapshot: kept under `topic` (a list's element
// under its own record's topic) when it is a retained record, listed as
// skipped when it is whole JSON but no record. False when it is not whole
// JSON: the salvage ends there.
bool salvage_message(json::JsonTextReader& r, std::optional<std::string> topic, std::string which,
                     SalvagedSnapshot& salvaged) {
    // The reader moves past the whole value before anything is decoded. Whether decoding then
    // works or not, it stands right behind this message and the next one can be read.
    auto value = next_value_text(r);
    if (!value) return false;
    auto message = decode_retained_message(*value);
    if (!message) {
        salvaged.skipped.push_back({std::move(which), std::move(message.error())});
        return true;
    }
    // The key is complete before the message is moved from in the next statement. For a list
    // element it is a copy of the record's own topic, which the record keeps.
    std::string key = topic ? std::move(*topic) : message->topic;
    // When a topic occurs twice the later message replaces the earlier one.
    salvaged.file.messages.insert_or_assign(std::move(key), std::move(*message));
    return true;
}

// The messages member: an object of topic to record as written, or a list
// of records; anything else holds no message. False when the salvage ends.
bool salvage_messages(json::JsonTextReader& r, SalvagedSnapshot& salvaged) {
    const auto open = r.peek_after_whitespace();
    // A value such as null or a number holds no messages but is no damage either: it is passed
    // over, and the salvage goes on if it was whole JSON.
    if (open != '{' && open != '[') return next_value_text(r).has_value();
    if (!r.enter_nested()) return false;
    r.advance();
    bool first = true;
    if (open == '{') {
        for (;;) {
            auto topic = r.next_key(first);
            if (!topic) return false;
            // Two levels of result: a failed read ended the salvage above, while an empty key
            // means the object is closed.
            if (!*topic) break;
            if (!r.read_colon()) return false;
            // Copied out before the next line moves the topic away; the other way round, the label
            // could come out empty.
            std::string which = "of " + **topic;
            if (!salvage_message(r, std::move(**topic), std::move(which), salvaged)) return false;
        }
        if (!r.end_object()) return false;
    } else {
        // Counts positions from 1, skipped elements included, so in a list whose second element is
        // no record the entry reads "number 2" and the third is still number 3.
        for (std::size_t number = 1;; ++number) {
            auto more = r.next_element(first);
            if (!more) return false;
            if (!*more) break;
            if (!salvage_message(r, std::nullopt, "number " + std::to_string(number), salvaged)) return false;
        }
        if (!r.end_array()) return false;
    }
    // Reached only after a clean end. The early returns leave the nesting open, which does no harm
    // because the reader is not used again after a false result.
    r.leave_nested();
    return true;
}

// A generation that does not read as one counts as 0: the file is then
// older than any other whose generation reads.
void salvage_generation(std::string_view value, SnapshotFile& out) {
    // Writes only on success, so if the member occurs twice and the second is unreadable, the
    // first number stays.
    if (auto generation = json::read_whole_text(value, k::u64)) out.generation = *generation;
}

}  // namespace

// Has no error result: text that is neither object nor array gives an empty snapshot. Take
// generation 7 and messages a, b and c, where a is a good record, b is {"x":1} and c is cut off
// midway. The result has generation 7, keeps a, lists "of b" as skipped with its error, and ends
// at c without listing it.
SalvagedSnapshot salvage_snapshot(std::string_view text) {
    SalvagedSnapshot salvaged;
    SnapshotFile& out = salvaged.file;
    json::JsonTextReader r(text);
    // Each step either reads a whole piece or ends the salvage: what was read
    // before the damage is kept. A header member of the wrong kind is passed
    // over like a damaged message, so the messages after it are still read.
    const auto open = r.peek_after_whitespace();
    if ((open != '{' && open != '[') || !r.enter_nested()) return salvaged;
    r.advance();
    bool first = true;
    if (open == '[') {
        // The array form: [generation, messages].
        auto more = r.next_element(first);
        // A read error and an early end of the array are treated alike: there is nothing more to
        // gain, so what has been gathered is returned.
        if (!more || !*more) return salvaged;
        // First cut out as raw JSON and only then read as a number, so a generation of the wrong
        // kind does not stop the messages behind it from being read.
        auto generation = next_value_text(r);
        if (!generation) return salvaged;
        salvage_generation(*generation, out);
        more = r.next_element(first);
        if (!more || !*more) return salvaged;
        (void)salvage_messages(r, salvaged);
        // Messages are the last thing read from the array form, so it makes no difference whether
        // they ended cleanly.
        return salvaged;
    }
    // Left only by return, either at the object's end or at the first damage; both give back what
    // was gathered so far.
    for (;;) {
        auto key = r.next_key(first);
        if (!key || !*key || !r.read_colon()) return salvaged;
        // Members may come in any order and unknown ones are passed over. Damage inside an unknown
        // member still ends the salvage, since the start of the next key can no longer be found.
        if (**key == "generation") {
            auto generation = next_value_text(r);
            if (!generation) return salvaged;
            salvage_generation(*generation, out);
        } else if (**key == "messages") {
            if (!salvage_messages(r, salvaged)) return salvaged;
        } else if (!r.skip_value()) {
            return salvaged;
        }
    }
}

}  // namespace quenlo::broker::storage
