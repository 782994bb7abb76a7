#pragma once

#include <string_view>

// The names this module's log lines go out under.

namespace quenlo::broker::tls_acceptor {

inline constexpr std::string_view kTarget = "quenlo::broker::tls_acceptor";

}  // namespace quenlo::broker::tls_acceptor
