#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::runtime {

inline constexpr std::string_view kTarget = "quenlo::runtime";

}  // namespace quenlo::runtime
