#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::websocket_server {

inline constexpr std::string_view kTarget = "quenlo::broker::websocket_server";

}  // namespace quenlo::broker::websocket_server
