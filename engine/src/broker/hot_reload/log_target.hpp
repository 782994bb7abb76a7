#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::hot_reload {

inline constexpr std::string_view kTarget = "quenlo::broker::hot_reload";

}  // namespace quenlo::broker::hot_reload
