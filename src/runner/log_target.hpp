#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace vantrel::runner {

inline constexpr std::string_view kDaemonTarget = "vantrel::daemon";
inline constexpr std::string_view kForegroundTarget = "vantrel::foreground";

}  // namespace vantrel::runner
