/*
 * Compile-time strings that code such as the will handling passes as first argument to the logging
 * macros.
 */
#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::client_handler {

// The four names below spell this prefix out again, so a change here must be repeated in each.
inline constexpr std::string_view kTarget = "quenlo::broker::client_handler";
inline constexpr std::string_view kConnectTarget = "quenlo::broker::client_handler::connect";
inline constexpr std::string_view kLifecycleTarget = "quenlo::broker::client_handler::lifecycle";
inline constexpr std::string_view kPublishTarget = "quenlo::broker::client_handler::publish";
inline constexpr std::string_view kSubscribeTarget = "quenlo::broker::client_handler::subscribe";

}  // namespace quenlo::broker::client_handler
