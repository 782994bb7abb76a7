#pragma once
// Topic names, topic filters and client identifiers: validation, matching and
// the shared-subscription split.
//
//   topic_matches_filter("a", "a/#")        true: "#" matches no level too
//   topic_matches_filter("/x", "+/+")       true: levels "" and "x"
//   topic_matches_filter("$SYS/x", "#")     false: wildcards never open a "$" topic
//   split_shared_subscription("$share/g/a/#") -> filter "a/#", share name "g"

#include <optional>
#include <string_view>

#include "error/mqtt_error.hpp"

namespace quenlo::codec {

// 1 to 65,535 bytes, no NUL, no "+" and no "#".
bool validate_topic_name(std::string_view topic);
// The same rule as an error: InvalidTopicName carrying the topic.
Result<void> check_topic_name(std::string_view topic);

// 1 to 65,535 bytes, no NUL, every "+" is a whole level and "#" is the whole
// last level. A "$share/" prefix is not understood here: split it first.
bool validate_topic_filter(std::string_view filter);

// Level-by-level match on "/": "+" matches exactly one level (an empty one
// too), "#" matches the remaining levels including none, and a topic that
// begins with "$" is matched by no filter whose first character is "+" or "#"
// [MQTT-4.7.2-1].
bool topic_matches_filter(std::string_view topic, std::string_view filter);

struct SharedSubscription {
    std::string_view filter;                   // the actual filter
    std::optional<std::string_view> share_name;  // absent for a plain filter
};
// "$share/{name}/{filter}" -> filter and share name (an empty name stays
// empty); any other text, "$share/name" without a further "/" included, is
// the whole filter with no share name.
SharedSubscription split_shared_subscription(std::string_view text);

// The broker's rule for client identifiers: at most 128 bytes, no "/", no "\"
// and no NUL.
bool validate_client_id(std::string_view client_id);

}  // namespace quenlo::codec
