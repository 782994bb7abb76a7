#pragma once
// Replacing a small private file whole: the settings file, the derived
// password and ACL files, and users export files.
//
// The bytes go to a new temporary file beside the target (created exclusively,
// never through a symbolic link, mode 0600), are synced, and the temporary file
// is renamed over the target; then the directory is synced. A reader therefore
// sees the old content or the new, never a mix, and a symbolic link planted at
// the target is replaced, not followed. The new file is 0600 whatever mode an
// earlier file had: these files hold password hashes and the bridge password.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::config {

// Failure: the operating system's description of what went wrong.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantrel::config
