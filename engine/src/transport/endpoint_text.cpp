/*
 * Formats an endpoint as address and port, with brackets around an IPv6 address so its own colons
 * stay apart from the one before the port.
 */
#include "transport/endpoint_text.hpp"

namespace quenlo::transport {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    std::string text;
    if (address.is_v6()) text.push_back('[');
    text.append(address.to_string());
    if (address.is_v6()) text.push_back(']');
    text.push_back(':');
    text.append(std::to_string(endpoint.port()));
    return text;
}

}  // namespace quenlo::transport
