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

// Where a file that the operator may have linked elsewhere (the settings file)
// is replaced, so that the link stays and its target gets the new content, as
// editors do: `path` when it is no symbolic link; else the link's target,
// relative to the link's directory when the target is relative, followed on
// while it is a link itself. A dangling link gives its target, which the write
// then creates.
//
//   broker.json -> conf/live.json -> v2.json     gives conf/v2.json
//
// Failure: the operating system's description ("Too many levels of symbolic
// links" for a loop or a chain longer than the system's own limit).
std::expected<std::filesystem::path, std::string> final_link_target(const std::filesystem::path& path);

}  // namespace vantrel::config
