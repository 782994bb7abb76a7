#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::resource_monitor {

inline constexpr std::string_view kTarget = "quenlo::broker::resource_monitor";

}  // namespace quenlo::broker::resource_monitor
