#pragma once
// What the configuration watcher broadcasts when it has taken over a new
// configuration. It is only a signal: the listener reads the configuration
// itself from the watcher's shared `current_config`, so an event lost to a
// lagging receiver loses nothing but the wake.

#include <cstdint>
#include <filesystem>

namespace quenlo::broker::hot_reload {

struct ConfigChangeEvent {
    std::filesystem::path config_path;
    std::uint64_t timestamp = 0;  // whole seconds since the UNIX epoch; 0 for a clock before it
    std::uint64_t old_hash = 0;   // content hash of the configuration replaced
    std::uint64_t new_hash = 0;   // content hash of the configuration taken over

    bool operator==(const ConfigChangeEvent&) const = default;
};

}  // namespace quenlo::broker::hot_reload
