#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::bridge {

inline constexpr std::string_view kConnectionTarget = "quenlo::broker::bridge::connection";
inline constexpr std::string_view kLoopPreventionTarget = "quenlo::broker::bridge::loop_prevention";
inline constexpr std::string_view kManagerTarget = "quenlo::broker::bridge::manager";

}  // namespace quenlo::broker::bridge
