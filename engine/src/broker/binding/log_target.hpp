#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::binding {

inline constexpr std::string_view kTarget = "quenlo::broker::binding";

}  // namespace quenlo::broker::binding
