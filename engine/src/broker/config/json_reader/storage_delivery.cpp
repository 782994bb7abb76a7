/*
 * Reads the storage and delivery sections from JSON text or from a parsed Value, using one shared
 * static spec per record type. Storage, change-only delivery and echo suppression fill a
 * default-constructed record and overwrite just the keys that are given. The load balancer works
 * differently: it is optional as a whole, but its single field is required once the section
 * exists. The two enumerations are read through unit_enum_spec, with names taken from
 * variant_names.
 */
#include "broker/config/json_reader/storage_delivery.hpp"

#include "broker/config/json_reader/value_kinds.hpp"

namespace quenlo::broker::config::json_reader {

namespace kind = qj::kind;
using qj::field;

// These records start from their C++ defaults, which are the JSON defaults too.
const qj::RecordSpec<StorageConfig>& storage_config_spec() {
    // Position matters in the array form: ["Memory"] sets the backend and leaves the other four
    // fields at their defaults, and ["Memory", "/data", "10m", false, true] sets all five. New
    // fields belong at the end, or existing arrays change meaning.
    static const qj::RecordSpec<StorageConfig> spec(
        "StorageConfig", {
                             field("backend", &StorageConfig::backend, unit_enum<StorageBackend>(), qj::keep_initial),
                             field("base_dir", &StorageConfig::base_dir, kind::path, qj::keep_initial),
                             field("cleanup_interval", &StorageConfig::cleanup_interval, duration, qj::keep_initial),
                             field("enable_persistence", &StorageConfig::enable_persistence, kind::boolean,
                                   qj::keep_initial),
                             field("persist_retained_only", &StorageConfig::persist_retained_only, kind::boolean,
                                   qj::keep_initial),
                         });
    return spec;
}

// The patterns are read as plain strings, so an empty one is accepted here and kept in the list.
const qj::RecordSpec<ChangeOnlyDeliveryConfig>& change_only_delivery_config_spec() {
    static const qj::RecordSpec<ChangeOnlyDeliveryConfig> spec(
        "ChangeOnlyDeliveryConfig",
        {
            field("enabled", &ChangeOnlyDeliveryConfig::enabled, kind::boolean, qj::keep_initial),
            field("topic_patterns", &ChangeOnlyDeliveryConfig::topic_patterns, kind::list(kind::string),
                  qj::keep_initial),
        });
    return spec;
}

// {"enabled": true} keeps the default property_key, so suppression can be switched on without
// naming a key.
const qj::RecordSpec<EchoSuppressionConfig>& echo_suppression_config_spec() {
    static const qj::RecordSpec<EchoSuppressionConfig> spec(
        "EchoSuppressionConfig",
        {
            field("enabled", &EchoSuppressionConfig::enabled, kind::boolean, qj::keep_initial),
            field("property_key", &EchoSuppressionConfig::property_key, kind::string, qj::keep_initial),
        });
    return spec;
}

// No fallback is given for backends, so {} fails to read, while {"backends": []} yields a present
// section with an empty list.
const qj::RecordSpec<LoadBalancerConfig>& load_balancer_config_spec() {
    static const qj::RecordSpec<LoadBalancerConfig> spec(
        "LoadBalancerConfig", {field("backends", &LoadBalancerConfig::backends, kind::list(kind::string))});
    return spec;
}

// Returns a plain StorageConfig rather than an optional, since every key has a default and {} is
// already a full section.
qj::ReadResult<StorageConfig> read_storage_config_json(qj::JsonTextReader& r) { return storage_config_spec().read(r); }
qj::ReadResult<StorageConfig> read_storage_config_json_value(qj::Value&& v) {
    return storage_config_spec().read(std::move(v));
}

qj::ReadResult<StorageBackend> read_storage_backend_json(qj::JsonTextReader& r) {
    return unit_enum_spec<StorageBackend>().read(r);
}
qj::ReadResult<StorageBackend> read_storage_backend_json_value(qj::Value&& v) {
    return unit_enum_spec<StorageBackend>().read(std::move(v));
}

qj::ReadResult<ChangeOnlyDeliveryConfig> read_change_only_delivery_config_json(qj::JsonTextReader& r) {
    return change_only_delivery_config_spec().read(r);
}
qj::ReadResult<ChangeOnlyDeliveryConfig> read_change_only_delivery_config_json_value(qj::Value&& v) {
    return change_only_delivery_config_spec().read(std::move(v));
}

qj::ReadResult<EchoSuppressionConfig> read_echo_suppression_config_json(qj::JsonTextReader& r) {
    return echo_suppression_config_spec().read(r);
}
qj::ReadResult<EchoSuppressionConfig> read_echo_suppression_config_json_value(qj::Value&& v) {
    return echo_suppression_config_spec().read(std::move(v));
}

// null yields an empty optional and reads no record, so the required backends key matters only
// when a section is given.
qj::ReadResult<std::optional<LoadBalancerConfig>> read_load_balancer_config_json(qj::JsonTextReader& r) {
    return kind::optional(kind::record(load_balancer_config_spec())).read(r);
}
qj::ReadResult<std::optional<LoadBalancerConfig>> read_load_balancer_config_json_value(qj::Value&& v) {
    return kind::optional(kind::record(load_balancer_config_spec())).read(std::move(v));
}

// Accepts a variant name or the one-key object form, such as "per_publish" or {"per_publish":
// null}.
qj::ReadResult<ServerDeliveryStrategy> read_server_delivery_strategy_json(qj::JsonTextReader& r) {
    return unit_enum_spec<ServerDeliveryStrategy>().read(r);
}
qj::ReadResult<ServerDeliveryStrategy> read_server_delivery_strategy_json_value(qj::Value&& v) {
    return unit_enum_spec<ServerDeliveryStrategy>().read(std::move(v));
}

}  // namespace quenlo::broker::config::json_reader
