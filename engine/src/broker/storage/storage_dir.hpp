#pragma once
// The storage directory of the file backend and its version file.
//
//   <base_dir>/.storage_version     "1" (one byte, no line end)
//   <base_dir>/retained/<encoded topic>.json
//   <base_dir>/sessions/<client id>.json
//   <base_dir>/queues/<client id>/<millis>_<seq>.json
//   <base_dir>/inflight/<client id>/{inbound,outbound}_<packet id>.json
//
// A directory without a version file is adopted (the file is written); one
// whose version file holds anything but "1" is refused and left untouched.
// What the backend creates is its user's alone: files 0600, folders 0700 (the
// four sub-directories are narrowed to 0700 when they exist already).

#include <filesystem>
#include <string>
#include <string_view>

#include "error/mqtt_error.hpp"

namespace quenlo::broker::storage {

inline constexpr std::string_view STORAGE_VERSION = "1";
inline constexpr std::string_view kVersionFileName = ".storage_version";

struct StorageLayout {
    std::filesystem::path base_dir;
    std::filesystem::path retained_dir;
    std::filesystem::path sessions_dir;
    std::filesystem::path queues_dir;
    std::filesystem::path inflight_dir;

    static StorageLayout under(const std::filesystem::path& base_dir);
};

// Checks or writes the version file and creates the four sub-directories.
// Blocking. Every failure is a Configuration error.
Result<StorageLayout> open_storage_dir(const std::filesystem::path& base_dir);

// The text that refuses a storage directory of another format.
std::string version_mismatch_message(std::string_view found, const std::filesystem::path& base_dir);

// A path quoted for a POSIX shell: 'it'\''s' for it's.
std::string shell_quote(std::string_view text);

}  // namespace quenlo::broker::storage
