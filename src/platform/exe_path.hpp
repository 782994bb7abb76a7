#pragma once
// The path of the running program's own executable, for starting a copy of it (the
// background daemon is the same program with other options).

#include <expected>
#include <filesystem>
#include <system_error>

namespace vantrel::platform {

std::expected<std::filesystem::path, std::error_code> current_exe();

}  // namespace vantrel::platform
