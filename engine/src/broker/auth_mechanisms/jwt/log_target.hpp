#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::auth_mechanisms::jwt {

inline constexpr std::string_view kTarget = "quenlo::broker::auth_mechanisms::jwt";

}  // namespace quenlo::broker::auth_mechanisms::jwt
