#pragma once
// Reading a file whose name came from outside (a console command's argument, a
// setting) without letting the file stall or exhaust the process: it is opened
// without waiting for a writer, only a regular file is read, and never more
// than `max_bytes` of it.
//
//   read_regular_file("/tmp/users.txt", 16 << 20)   -> its bytes
//   read_regular_file("/tmp/fifo", 1 << 20)         -> "not a regular file"
//   read_regular_file("/dev/zero", 1 << 20)         -> "not a regular file"
//   read_regular_file("/tmp", 1 << 20)              -> "Is a directory"
//   a 2 MiB file, max 1 MiB                         -> "larger than 1048576 bytes"
//
// Other failures are the system's text ("No such file or directory", ...).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace vantrel::platform {

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vantrel::platform
