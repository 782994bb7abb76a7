#pragma once
// The JSON text of every stored record: its fields in declaration order
// under their own names, absent optional values as null, byte sequences as
// arrays of numbers. Record files use the pretty layout (see json_out.hpp);
// the retained snapshot uses the compact one.
//
// Encoding fails only for a text that is not valid UTF-8; the error is the
// encoder's message, which callers wrap ("Failed to serialize data: {}").

#include <cstdint>
#include <expected>
#include <string>

#include "broker/storage/client_session.hpp"
#include "broker/storage/inflight_message.hpp"
#include "broker/storage/queued_message.hpp"
#include "broker/storage/retained_message.hpp"

namespace quenlo::broker::storage {

using Encoded = std::expected<std::string, std::string>;

Encoded encode_record(const ClientSession& session);
Encoded encode_record(const QueuedMessage& message);
Encoded encode_record(const InflightMessage& message);
Encoded encode_record(const RetainedMessage& message);
// One line of a session's subscription log (compact, no line break inside):
// {"set":{filter: subscription, ...},"removed":[filter, ...]}.
Encoded encode_record(const SubscriptionChanges& changes);

// The retained map as one snapshot file: {"generation":G,"messages":{topic: record, ...}}.
Encoded encode_snapshot(std::uint64_t generation, const RetainedMap& messages);

}  // namespace quenlo::broker::storage
