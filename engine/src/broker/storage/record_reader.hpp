#pragma once
// Reading stored records from their JSON text.
//
// A record is read from an object (members by name, unknown ones skipped, a
// repeated one refused) or from an array of its fields in declaration order
// (the trailing fields with defaults may be left off). Errors carry the JSON
// reader's message with its position, for example
//   "missing field `subscriptions` at line 3 column 1"
//   "invalid length 4, expected struct QueuedMessage with 12 elements at line 1 column 27"
//
// The in-memory fields are set as each record says: a session's created_at
// and last_seen to `now` (the file backend then takes last_seen from the
// file's modification time); the messages' expires_at stays absent until the
// caller restores it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker/storage/client_session.hpp"
#include "broker/storage/inflight_message.hpp"
#include "broker/storage/queued_message.hpp"
#include "broker/storage/retained_message.hpp"

namespace quenlo::broker::storage {

template <typename T>
using Decoded = std::expected<T, std::string>;

Decoded<ClientSession> decode_client_session(std::string_view text, SystemTime now);
Decoded<QueuedMessage> decode_queued_message(std::string_view text);
Decoded<InflightMessage> decode_inflight_message(std::string_view text);
Decoded<RetainedMessage> decode_retained_message(std::string_view text);
Decoded<SubscriptionChanges> decode_subscription_changes(std::string_view text);

// The content of a retained snapshot file.
struct SnapshotFile {
    std::uint64_t generation = 0;
    std::unordered_map<std::string, RetainedMessage> messages;
};
Decoded<SnapshotFile> decode_snapshot(std::string_view text);
// What can still be read from a damaged snapshot file: the generation and
// every message that stands whole before the damage. A piece that is
// well-formed JSON of the wrong kind is passed over, and the ones after it
// are still read: a message that is no retained record is skipped; a
// generation that is no number counts as 0; messages written as a list of
// records are read under their records' topics. The array form
// [generation, messages] is read the same way.
struct SalvagedSnapshot {
    struct Skipped {
        std::string which;  // "of <topic>", or "number <n>" in a list
        std::string error;  // the reader's
    };
    SnapshotFile file;
    std::vector<Skipped> skipped;
};
SalvagedSnapshot salvage_snapshot(std::string_view text);

// The decoder of a record type, for the generic file reader.
template <typename T>
struct RecordCodec;
template <>
struct RecordCodec<ClientSession> {
    static Decoded<ClientSession> decode(std::string_view text) { return decode_client_session(text, system_now()); }
};
template <>
struct RecordCodec<QueuedMessage> {
    static Decoded<QueuedMessage> decode(std::string_view text) { return decode_queued_message(text); }
};
template <>
struct RecordCodec<InflightMessage> {
    static Decoded<InflightMessage> decode(std::string_view text) { return decode_inflight_message(text); }
};
template <>
struct RecordCodec<RetainedMessage> {
    static Decoded<RetainedMessage> decode(std::string_view text) { return decode_retained_message(text); }
};

}  // namespace quenlo::broker::storage
