#pragma once
// JSON readers of a bridge's topic mappings: the list of TopicMapping with the
// enumerations TopicDirection and QoS. `pattern` and `direction` are required,
// `qos` is AtMostOnce when missing, the prefixes none; in the array form the
// prefixes must be present (null allowed). QoS is read by name only: 0, 1 and 2
// are no spelling of it. The stored records of persistence read their `qos` keys
// with the same reader.

#include <vector>

#include "broker/config/bridge_config.hpp"
#include "json/record.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

const qj::RecordSpec<TopicMapping>& topic_mapping_spec();

qj::ReadResult<std::vector<TopicMapping>> read_topic_mapping_list_json(qj::JsonTextReader& r);
qj::ReadResult<std::vector<TopicMapping>> read_topic_mapping_list_json_value(qj::Value&& v);
qj::ReadResult<TopicMapping> read_topic_mapping_json(qj::JsonTextReader& r);
qj::ReadResult<TopicMapping> read_topic_mapping_json_value(qj::Value&& v);
qj::ReadResult<TopicDirection> read_topic_direction_json(qj::JsonTextReader& r);
qj::ReadResult<TopicDirection> read_topic_direction_json_value(qj::Value&& v);
qj::ReadResult<QoS> read_qos_json(qj::JsonTextReader& r);
qj::ReadResult<QoS> read_qos_json_value(qj::Value&& v);

}  // namespace quenlo::broker::config::json_reader
