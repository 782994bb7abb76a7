#pragma once
// JSON readers of the storage and delivery sections: StorageConfig (with
// StorageBackend), ChangeOnlyDeliveryConfig, EchoSuppressionConfig, the optional
// LoadBalancerConfig and ServerDeliveryStrategy. Every key of the first three has
// a default, so {} and [] give their defaults; LoadBalancerConfig needs `backends`.
//
// Each reader comes twice: `*_json` reads at a JsonTextReader and leaves it behind
// the value, `*_json_value` takes one document value over.

#include <optional>

#include "broker/config/delivery_config.hpp"
#include "broker/config/storage_config.hpp"
#include "json/record.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

const qj::RecordSpec<StorageConfig>& storage_config_spec();
const qj::RecordSpec<ChangeOnlyDeliveryConfig>& change_only_delivery_config_spec();
const qj::RecordSpec<EchoSuppressionConfig>& echo_suppression_config_spec();
const qj::RecordSpec<LoadBalancerConfig>& load_balancer_config_spec();

qj::ReadResult<StorageConfig> read_storage_config_json(qj::JsonTextReader& r);
qj::ReadResult<StorageConfig> read_storage_config_json_value(qj::Value&& v);
qj::ReadResult<StorageBackend> read_storage_backend_json(qj::JsonTextReader& r);
qj::ReadResult<StorageBackend> read_storage_backend_json_value(qj::Value&& v);
qj::ReadResult<ChangeOnlyDeliveryConfig> read_change_only_delivery_config_json(qj::JsonTextReader& r);
qj::ReadResult<ChangeOnlyDeliveryConfig> read_change_only_delivery_config_json_value(qj::Value&& v);
qj::ReadResult<EchoSuppressionConfig> read_echo_suppression_config_json(qj::JsonTextReader& r);
qj::ReadResult<EchoSuppressionConfig> read_echo_suppression_config_json_value(qj::Value&& v);
qj::ReadResult<std::optional<LoadBalancerConfig>> read_load_balancer_config_json(qj::JsonTextReader& r);
qj::ReadResult<std::optional<LoadBalancerConfig>> read_load_balancer_config_json_value(qj::Value&& v);
qj::ReadResult<ServerDeliveryStrategy> read_server_delivery_strategy_json(qj::JsonTextReader& r);
qj::ReadResult<ServerDeliveryStrategy> read_server_delivery_strategy_json_value(qj::Value&& v);

}  // namespace quenlo::broker::config::json_reader
