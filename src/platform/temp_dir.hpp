#pragma once
// The system temporary directory, where the runtime directory and the control token file
// live by default: $TMPDIR when it names an absolute path, else /tmp.

#include <filesystem>
#include <string_view>

namespace vantrel::platform {

std::filesystem::path temp_dir();

// The rule itself, for tests: `tmpdir_value` is the variable's value, or null when unset.
std::filesystem::path temp_dir_from(const char* tmpdir_value);

}  // namespace vantrel::platform
