#pragma once
// Whole-file reads and writes for the language pack loader and the template export, with
// the operating system's error kept as an error_code so callers can show its text.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::lang {

// The whole content of the file at `path`. A folder fails (EISDIR), as does any
// unreadable path.
std::expected<std::string, std::error_code> read_whole_file(const std::string& path);

// Makes `bytes` the whole content of the file at `path`, creating or truncating it.
std::expected<void, std::error_code> write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace vantrel::lang
