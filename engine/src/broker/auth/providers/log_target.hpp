#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::auth::providers {

inline constexpr std::string_view kTarget = "quenlo::broker::auth::providers";

}  // namespace quenlo::broker::auth::providers
