#pragma once
// The runtime directory: where each broker start writes the derived password
// and ACL files. Stored data outlives it and lives in the state directory
// (state_dir.hpp).
//
// It holds password hashes and the access rules, so it is private to the user
// running the broker:
//   $XDG_RUNTIME_DIR/vantrel_runtime      when XDG_RUNTIME_DIR is set (not empty)
//   <system temp>/vantrel_runtime-<uid>   otherwise (the uid keeps users of a
//                                         shared /tmp apart)
// `ensure_private_dir` creates it with mode 0700 and refuses one that exists
// but is not a real directory (a symbolic link included) owned by this user
// with exactly mode 0700: somebody else could read or swap the files in it.

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel::config {

std::filesystem::path default_runtime_dir();

// Creates `dir` (missing parents with the default mode, `dir` itself 0700), or
// checks the one that is there. Failure: a message naming the directory and
// what is wrong with it.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace vantrel::config
