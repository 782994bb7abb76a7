#pragma once
// JSON readers of the `bridges` list: BridgeConfig (37 keys) with the enumerations
// BridgeProtocol, BridgeProtocolVersion and QuicStreamStrategy. Only `name`,
// `remote_address` and `client_id` are required in an object. In the array form
// the positions 0-4, 7-11, 18 and 27 must be present (the optional ones may be
// null); every other position may be cut off and takes its default, so a short
// array reports the first position that must be present:
//   ["a","b","c",null,null]  ->  "invalid length 7, expected struct BridgeConfig with 37 elements"

#include <optional>
#include <vector>

#include "broker/config/bridge_config.hpp"
#include "json/record.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

const qj::RecordSpec<BridgeConfig>& bridge_config_spec();

qj::ReadResult<std::vector<BridgeConfig>> read_bridge_config_list_json(qj::JsonTextReader& r);
qj::ReadResult<std::vector<BridgeConfig>> read_bridge_config_list_json_value(qj::Value&& v);
qj::ReadResult<BridgeConfig> read_bridge_config_json(qj::JsonTextReader& r);
qj::ReadResult<BridgeConfig> read_bridge_config_json_value(qj::Value&& v);
qj::ReadResult<BridgeProtocol> read_bridge_protocol_json(qj::JsonTextReader& r);
qj::ReadResult<BridgeProtocol> read_bridge_protocol_json_value(qj::Value&& v);
qj::ReadResult<std::vector<BridgeProtocol>> read_bridge_protocol_list_json(qj::JsonTextReader& r);
qj::ReadResult<std::vector<BridgeProtocol>> read_bridge_protocol_list_json_value(qj::Value&& v);
qj::ReadResult<BridgeProtocolVersion> read_bridge_protocol_version_json(qj::JsonTextReader& r);
qj::ReadResult<BridgeProtocolVersion> read_bridge_protocol_version_json_value(qj::Value&& v);
qj::ReadResult<std::optional<QuicStreamStrategy>> read_quic_stream_strategy_json(qj::JsonTextReader& r);
qj::ReadResult<std::optional<QuicStreamStrategy>> read_quic_stream_strategy_json_value(qj::Value&& v);

}  // namespace quenlo::broker::config::json_reader
