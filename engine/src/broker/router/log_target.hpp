#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::router {

inline constexpr std::string_view kTarget = "quenlo::broker::router";

}  // namespace quenlo::broker::router
