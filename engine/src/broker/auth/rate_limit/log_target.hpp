#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::auth::rate_limit {

inline constexpr std::string_view kTarget = "quenlo::broker::auth::rate_limit";

}  // namespace quenlo::broker::auth::rate_limit
