#pragma once

#include <string_view>

// The name this module's log lines go out under.

namespace vantrel::control {

inline constexpr std::string_view kControlTarget = "vantrel::control";

}  // namespace vantrel::control
