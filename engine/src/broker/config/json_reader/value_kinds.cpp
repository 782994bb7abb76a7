#include "broker/config/json_reader/value_kinds.hpp"

namespace quenlo::broker::config::json_reader {

std::expected<Duration, std::string> ParseDuration::operator()(std::string_view text) const {
    auto d = parse_duration(text);
    // The grammar's own reason is not shown: the text itself is named.
    if (!d) return std::unexpected(qj::msg::invalid_value(qj::Found::text(std::string(text)), "a duration"));
    return *d;
}

std::expected<SocketAddress, std::string> ParseSocketAddress::operator()(std::string_view text) const {
    auto addr = parse_socket_address(text);
    if (!addr) return std::unexpected(std::string("invalid socket address syntax"));
    return *addr;
}

}  // namespace quenlo::broker::config::json_reader
