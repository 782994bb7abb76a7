#pragma once
// Where and how sessions, offline queues, in-flight and retained messages are
// kept (`storage_config` of `BrokerConfig`). Every key may be left out of a
// file; the default member values are `StorageConfig`'s defaults.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "broker/config/duration.hpp"

namespace quenlo::broker::config {

// File: one file per record under `base_dir`. Memory: in-memory maps; with
// `persist_retained_only` the retained messages also go to a snapshot file.
enum class StorageBackend : std::uint8_t { File, Memory };
inline constexpr std::string_view kStorageBackendNames[] = {"File", "Memory"};
constexpr std::span<const std::string_view> variant_names(StorageBackend) { return kStorageBackendNames; }

struct StorageConfig {
    StorageBackend backend = StorageBackend::File;
    std::filesystem::path base_dir = "./mqtt_storage";
    // Period of the expiry and stale-session clean-up.
    Duration cleanup_interval = Duration::from_secs(3600);
    // False: the broker runs without any storage backend.
    bool enable_persistence = true;
    // Memory backend: keep retained messages in a snapshot under `base_dir`.
    // Either backend: flush every 600 s instead of every 5 s.
    bool persist_retained_only = false;

    bool operator==(const StorageConfig&) const = default;
};

}  // namespace quenlo::broker::config
