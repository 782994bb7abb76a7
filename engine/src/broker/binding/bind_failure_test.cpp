/*
 * Checks the operator texts for failed binds against complete expected strings, without opening a
 * socket. Failures are made by hand from an address and an errno value. The system's own wording
 * is fetched at run time, so only the text added by the code under test is spelled out here.
 */
#include "broker/binding/bind_failure.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quenlo::broker::binding {
namespace {

using config::SocketAddress;

// Uses the system category because the hints recognize errors only there; with the generic
// category each line would end in "see error above".
BindFailure failure(SocketAddress address, int err) { return {address, std::error_code(err, std::system_category())}; }
// The two wildcard addresses share port 1883, which lets a case show that a port is repeated
// rather than merged.
const SocketAddress kAny4 = SocketAddress::v4({0, 0, 0, 0}, 1883);
const SocketAddress kAny6 = SocketAddress::v6({}, 1883);
// A port below 1024, for the case in which binding needs privileges.
const SocketAddress kWeb = SocketAddress::v4({127, 0, 0, 1}, 80);

// The cases cover each hint, the priority among suggestions, the singular and plural of "port",
// and an empty list. In the mixed case one address in use decides the suggestion although it comes
// second, and port 80 is still listed.
TEST(BindErrorText, HintsAndTheFirstSuggestionThatApplies) {
    // Message texts differ between platforms, so they are taken from the same category the code
    // under test reads.
    const std::string in_use = std::error_code(EADDRINUSE, std::system_category()).message();
    const std::string denied = std::error_code(EACCES, std::system_category()).message();
    const std::string unavailable = std::error_code(EADDRNOTAVAIL, std::system_category()).message();
    const std::string other = std::error_code(EINVAL, std::system_category()).message();
    struct Case {
        const char* name;
        std::vector<BindFailure> failures;
        std::string expected;
    };
    const Case cases[] = {
        {"both defaults in use name the port twice",
         {failure(kAny4, EADDRINUSE), failure(kAny6, EADDRINUSE)},
         "Failed to bind to any TCP address. Attempted addresses:\n"
         "  - 0.0.0.0:1883: " + in_use + " (address already in use)\n"
         "  - [::]:1883: " + in_use + " (address already in use)\n"
         "\nSuggestion: Check for processes using ports 1883, 1883 with 'lsof -i :<port>' or use different ports."},
        {"one port needing privileges",
         {failure(kWeb, EACCES)},
         "Failed to bind to any TCP address. Attempted addresses:\n"
         "  - 127.0.0.1:80: " + denied + " (permission denied)\n"
         "\nSuggestion: Run with elevated privileges or use ports > 1024."},
        {"an address the machine does not have",
         {failure(SocketAddress::v4({10, 9, 8, 7}, 1883), EADDRNOTAVAIL)},
         "Failed to bind to any TCP address. Attempted addresses:\n"
         "  - 10.9.8.7:1883: " + unavailable + " (address not available)\n"
         "\nSuggestion: Check network configuration and address availability."},
        {"in use wins over any other failure and every port is listed",
         {failure(kWeb, EINVAL), failure(kAny4, EADDRINUSE)},
         "Failed to bind to any TCP address. Attempted addresses:\n"
         "  - 127.0.0.1:80: " + other + " (see error above)\n"
         "  - 0.0.0.0:1883: " + in_use + " (address already in use)\n"
         "\nSuggestion: Check for processes using ports 80, 1883 with 'lsof -i :<port>' or use different ports."},
        {"one failure in use says port",
         {failure(kAny4, EADDRINUSE)},
         "Failed to bind to any TCP address. Attempted addresses:\n"
         "  - 0.0.0.0:1883: " + in_use + " (address already in use)\n"
         "\nSuggestion: Check for processes using port 1883 with 'lsof -i :<port>' or use different ports."},
        {"no address at all",
         {},
         "Failed to bind to any TCP address. Attempted addresses:\n"
         "\nSuggestion: Check network configuration and address availability."},
    };
    for (const auto& c : cases) {
        // Names the case in a failure report, since all of them share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(explain_bind_error("TCP", c.failures), c.expected);
    }
}

// The exact line is checked with its level and target, and the listener kind is passed through as
// given.
TEST(BindErrorText, PartialBindingWarnsOncePerFailure) {
    log::Capture logs;
    warn_partial_binding({failure(kAny6, EADDRNOTAVAIL)}, "WebSocket");
    // An empty list must log nothing, so the count below stays at one.
    warn_partial_binding({}, "WebSocket");
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "quenlo::broker::binding",
                              "WebSocket partial binding failure: [::]:1883 - " +
                                  std::error_code(EADDRNOTAVAIL, std::system_category()).message()));
}

}  // namespace
}  // namespace quenlo::broker::binding
