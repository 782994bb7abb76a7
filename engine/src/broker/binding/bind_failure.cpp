/*
 * Turns the failed bind attempts of one listener kind into text for the operator: one warning per
 * failure when some listeners may still be running, or one message that lists them all and ends
 * with a single suggestion. The same error predicates choose the hint on each line and the
 * suggestion, so the two agree.
 */
#include "broker/binding/bind_failure.hpp"

#include "broker/binding/log_target.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace quenlo::broker::binding {
namespace {

// The category is compared too, because a number has a meaning only within its category; an equal
// errno value in the generic category does not match.
bool is(const std::error_code& ec, int value) { return ec.category() == std::system_category() && ec.value() == value; }
bool in_use(const BindFailure& f) { return is(f.error, EADDRINUSE); }
bool denied(const BindFailure& f) { return is(f.error, EACCES) || is(f.error, EPERM); }
bool not_available(const BindFailure& f) { return is(f.error, EADDRNOTAVAIL); }

std::string_view hint(const BindFailure& f) {
    if (in_use(f)) return "address already in use";
    if (denied(f)) return "permission denied";
    if (not_available(f)) return "address not available";
    return "see error above";
}

}  // namespace

void warn_partial_binding(const std::vector<BindFailure>& failures, std::string_view kind) {
    for (const BindFailure& f : failures) {
        QLOG_WARN(kTarget, fmt::format("{} partial binding failure: {} - {}", kind, config::format_socket_address(f.address),
                                       f.error.message()));
    }
}

// The suggestion follows a fixed priority over the whole list: in use first, then permission, then
// the general advice, which an empty list also gets.
std::string explain_bind_error(std::string_view kind, const std::vector<BindFailure>& failures) {
    std::string text = fmt::format("Failed to bind to any {} address. Attempted addresses:\n", kind);
    for (const BindFailure& f : failures) {
        text += fmt::format("  - {}: {} ({})\n", config::format_socket_address(f.address), f.error.message(), hint(f));
    }
    text += "\nSuggestion: ";
    if (std::any_of(failures.begin(), failures.end(), in_use)) {
        std::vector<std::string> ports;
        // Lists the port of each failure, whatever its error and with repeats: port 80 failing
        // otherwise and 1883 in use give "ports 80, 1883".
        for (const BindFailure& f : failures) ports.push_back(std::to_string(f.address.port));
        const std::string port_text =
            fmt::format("{} {}", failures.size() == 1 ? "port" : "ports", fmt::join(ports, ", "));
        text += fmt::format("Check for processes using {} with 'lsof -i :<port>' or use different ports.", port_text);
    } else if (std::any_of(failures.begin(), failures.end(), denied)) {
        text += "Run with elevated privileges or use ports > 1024.";
    } else {
        text += "Check network configuration and address availability.";
    }
    return text;
}

}  // namespace quenlo::broker::binding
