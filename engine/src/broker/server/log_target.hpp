#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::server {

inline constexpr std::string_view kTarget = "quenlo::broker::server";

}  // namespace quenlo::broker::server
