#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::acl {

inline constexpr std::string_view kTarget = "quenlo::broker::acl";

}  // namespace quenlo::broker::acl
