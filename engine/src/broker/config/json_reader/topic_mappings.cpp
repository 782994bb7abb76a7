/*
 * Reads bridge topic mappings, singly or as a list, along with their direction and QoS
 * enumerations. The list readers apply the same record spec to each element, so one list may mix
 * objects and arrays. Both input paths share the static specs.
 */
#include "broker/config/json_reader/topic_mappings.hpp"

#include "broker/config/json_reader/value_kinds.hpp"

namespace quenlo::broker::config::json_reader {

namespace kind = qj::kind;
using qj::field;

// Array elements follow this order, as in ["s/+", "in", "AtLeastOnce", "loc/", null]. The prefixes
// use none_if_missing, which covers a missing key in an object but not a missing array element,
// hence the closing null.
const qj::RecordSpec<TopicMapping>& topic_mapping_spec() {
    static const qj::RecordSpec<TopicMapping> spec(
        "TopicMapping",
        {
            field("pattern", &TopicMapping::pattern, kind::string),
            field("direction", &TopicMapping::direction, unit_enum<TopicDirection>()),
            field("qos", &TopicMapping::qos, unit_enum<QoS>(), qj::or_value(QoS::AtMostOnce)),
            field("local_prefix", &TopicMapping::local_prefix, kind::optional(kind::string), qj::none_if_missing),
            field("remote_prefix", &TopicMapping::remote_prefix, kind::optional(kind::string), qj::none_if_missing),
        });
    return spec;
}

// An empty array gives an empty vector rather than a failure.
qj::ReadResult<std::vector<TopicMapping>> read_topic_mapping_list_json(qj::JsonTextReader& r) {
    return kind::list(kind::record(topic_mapping_spec())).read(r);
}
qj::ReadResult<std::vector<TopicMapping>> read_topic_mapping_list_json_value(qj::Value&& v) {
    return kind::list(kind::record(topic_mapping_spec())).read(std::move(v));
}

qj::ReadResult<TopicMapping> read_topic_mapping_json(qj::JsonTextReader& r) { return topic_mapping_spec().read(r); }
qj::ReadResult<TopicMapping> read_topic_mapping_json_value(qj::Value&& v) {
    return topic_mapping_spec().read(std::move(v));
}

qj::ReadResult<TopicDirection> read_topic_direction_json(qj::JsonTextReader& r) {
    return unit_enum_spec<TopicDirection>().read(r);
}
qj::ReadResult<TopicDirection> read_topic_direction_json_value(qj::Value&& v) {
    return unit_enum_spec<TopicDirection>().read(std::move(v));
}

// Reads one value by variant name, for example "ExactlyOnce", through the same enumeration spec
// that the qos field above uses.
qj::ReadResult<QoS> read_qos_json(qj::JsonTextReader& r) { return unit_enum_spec<QoS>().read(r); }
qj::ReadResult<QoS> read_qos_json_value(qj::Value&& v) { return unit_enum_spec<QoS>().read(std::move(v)); }

}  // namespace quenlo::broker::config::json_reader
