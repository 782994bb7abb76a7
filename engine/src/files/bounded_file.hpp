#pragma once
// Reading a file whose name came from outside (a setting, a configuration file,
// a console command's argument) without letting the file stall or exhaust the
// process: it is opened without waiting for a writer, only a regular file is
// read, and never more than `max_bytes` of it.
//
//   read_regular_file("/tmp/users.txt", 16 << 20)   -> its bytes
//   read_regular_file("/tmp/fifo", 1 << 20)         -> "not a regular file"
//   read_regular_file("/dev/zero", 1 << 20)         -> "not a regular file"
//   read_regular_file("/tmp", 1 << 20)              -> "Is a directory"
//   a 2 MiB file, max 1 MiB                         -> "larger than 1048576 bytes"
//
// Other failures are the system's text ("No such file or directory", ...).
// The messages do not name the file: the caller does, in its own words.
//
// The caps of the files the broker reads at a start live here, in one place,
// far above any real file and far below what would hurt the broker.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace quenlo::files {

// Certificates, private keys and CA bundles (PEM), and token keys.
inline constexpr std::size_t kMaxPemFileBytes = std::size_t{4} << 20;
// Password, ACL and SCRAM credential files, and the application's users file.
inline constexpr std::size_t kMaxCredentialFileBytes = std::size_t{16} << 20;
// A whole configuration file: it holds every account in JSON.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{64} << 20;

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace quenlo::files
