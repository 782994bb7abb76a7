#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::auth_mechanisms::jwks {

inline constexpr std::string_view kTarget = "quenlo::broker::auth_mechanisms::jwks";

}  // namespace quenlo::broker::auth_mechanisms::jwks
