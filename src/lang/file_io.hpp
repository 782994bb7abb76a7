#pragma once
// Whole-file writes for the template export, with the operating system's error kept as an
// error_code so callers can show its text.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::lang {

// Makes `bytes` the whole content of the file at `path`, creating or truncating it.
std::expected<void, std::error_code> write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace vantrel::lang
