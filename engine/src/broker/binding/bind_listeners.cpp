/*
 * Opens one listening socket per configured address and sorts the attempts into listeners and
 * failures, logging each as it happens. An address that fails does not stop the ones after it, so
 * the caller decides whether a partial result will do. The two conversion functions translate
 * between the configuration's addresses and Asio's endpoints.
 */
#include "broker/binding/bind_listeners.hpp"

#include "broker/binding/log_target.hpp"
#include "log/log.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

namespace quenlo::broker::binding {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::error_code to_std(const boost::system::error_code& ec) {
    // Asio's system errors are errno values; keep them comparable with errno.
    if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
    return {ec.value(), std::generic_category()};
}

// Each step runs only if the one before succeeded, so the first error is the one returned. Both
// options must be set before bind, as they affect whether the address can be taken.
std::error_code try_bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // Closing reports into its own variable, so that the original error in ec survives.
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec ? to_std(ec) : std::error_code{};
}

}  // namespace

// The scope id goes along for IPv6, because a link-local address is ambiguous without its
// interface.
tcp::endpoint to_endpoint(const config::SocketAddress& address) {
    if (address.is_v4()) return {asio::ip::address_v4(address.v4_octets()), address.port};
    return {asio::ip::address_v6(address.ip, address.scope_id), address.port};
}

config::SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
    const auto a = endpoint.address();
    if (a.is_v4()) return config::SocketAddress::v4(a.to_v4().to_bytes(), endpoint.port());
    const auto v6 = a.to_v6();
    return config::SocketAddress::v6(v6.to_bytes(), endpoint.port(), static_cast<std::uint32_t>(v6.scope_id()));
}

// An empty address list gives an empty outcome; otherwise each address ends up in exactly one of
// the two vectors.
BindOutcome bind_listeners(const asio::any_io_executor& ex, const std::vector<config::SocketAddress>& addresses,
                           std::string_view kind) {
    BindOutcome outcome;
    for (const config::SocketAddress& address : addresses) {
        tcp::acceptor acceptor(ex);
        // A non-zero code converts to true, so this branch is the failure.
        if (const std::error_code ec = try_bind(acceptor, to_endpoint(address))) {
            QLOG_WARN(kTarget, fmt::format("Failed to bind {} on {} ({})", kind, config::format_socket_address(address),
                                           ec.message()));
            outcome.failures.push_back({address, ec});
            continue;
        }
        QLOG_INFO(kTarget, fmt::format("MQTT broker {} listening on {}", kind, config::format_socket_address(address)));
        // Acceptors cannot be copied; moving hands the open socket to the outcome.
        outcome.listeners.push_back(std::move(acceptor));
    }
    return outcome;
}

}  // namespace quenlo::broker::binding
