#pragma once
// Why the listeners of one kind did not bind, and the text that tells the
// operator. Std-only.
//
//   explain_bind_error("TCP", {{0.0.0.0:1883, EADDRINUSE}, {[::]:1883, EADDRINUSE}}) ==
//     "Failed to bind to any TCP address. Attempted addresses:\n"
//     "  - 0.0.0.0:1883: Address already in use (address already in use)\n"
//     "  - [::]:1883: Address already in use (address already in use)\n"
//     "\n"
//     "Suggestion: Check for processes using ports 1883, 1883 with 'lsof -i :<port>' or use different ports."

#include "broker/config/socket_address.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quenlo::broker::binding {

struct BindFailure {
    config::SocketAddress address;
    std::error_code error;  // the operating system's error of the attempt
};

// One WARN "{} partial binding failure: {} - {}" per failure (kind, address,
// error text), target quenlo::broker::binding.
void warn_partial_binding(const std::vector<BindFailure>& failures, std::string_view kind);

std::string explain_bind_error(std::string_view kind, const std::vector<BindFailure>& failures);

}  // namespace quenlo::broker::binding
