#pragma once

#include <string_view>

// The name this module's log lines go out under.

namespace vantrel::config {

inline constexpr std::string_view kConfigTarget = "vantrel::config";

}  // namespace vantrel::config
