#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::storage {

inline constexpr std::string_view kFileBackendTarget = "quenlo::broker::storage::file_backend";
inline constexpr std::string_view kMemoryBackendTarget = "quenlo::broker::storage::memory_backend";
inline constexpr std::string_view kRetainedSnapshotTarget = "quenlo::broker::storage::retained_snapshot";
inline constexpr std::string_view kStorageHoldTarget = "quenlo::broker::storage::storage_hold";

}  // namespace quenlo::broker::storage
