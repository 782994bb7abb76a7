#pragma once
// The control token file: the daemon's secret, readable by its own user only.
// Whoever can read it can steer the daemon, so it lives in a private directory
// and is written with mode 0600:
//
//   $XDG_RUNTIME_DIR/vantrel.ctl              when XDG_RUNTIME_DIR is set
//   <system temp>/vantrel-<uid>/vantrel.ctl   else; the directory is made 0700
//                                             and refused unless it is ours
//
// A token file whose directory is named "vantrel-<uid>" (ours) gets that check
// wherever it lies.
//
// "--socket PATH" names another file; its directory is created if missing.
// The file holds the token alone ("kvh_" and 24 characters, no line break), is
// replaced atomically, and is removed when the daemon ends in order.

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel::control {

// The token file when "--socket" names none; `temp_dir` is the system
// temporary directory (used when XDG_RUNTIME_DIR is not set).
std::filesystem::path default_token_path(const std::filesystem::path& temp_dir);

// Failure: "Не удалось записать токен управления: {reason}".
std::expected<void, std::string> write_token_file(const std::filesystem::path& path, const std::string& token);

// The file's text without surrounding white space; empty when it cannot be read
// (the daemon then refuses the request, which is how the client learns of it).
std::string read_token_file(const std::filesystem::path& path);

// Removes the file; a missing file is no error.
void remove_token_file(const std::filesystem::path& path);

}  // namespace vantrel::control
