/*
 * Turns an address text into a scheme, host and port, and a host into socket endpoints. Parsing
 * picks the scheme and default port from a table, then leaves the rest to split_host_port.
 * Resolving is split in two: resolve_address_with holds the retry rules over a passed-in lookup
 * and pause, and resolve_address supplies the real resolver and a sleep. The cloud endpoint rule
 * is a separate step on the resulting list, which nothing here applies by itself.
 */
#include "client/broker_address.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "client/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::client {
namespace {

// The public domain suffix of the cloud IoT endpoints, its leading dot included.
constexpr std::string_view kCloudIotSuffix = ".amazonaws.com";

struct Scheme {
    std::string_view prefix;
    AddressScheme scheme;
    std::uint16_t default_port;
};
// Each prefix includes "://", so no entry is a prefix of another and their order does not matter.
constexpr Scheme kSchemes[] = {
    {"mqtt://", AddressScheme::Tcp, 1883},        {"tcp://", AddressScheme::Tcp, 1883},
    {"mqtts://", AddressScheme::Tls, 8883},       {"ssl://", AddressScheme::Tls, 8883},
    {"ws://", AddressScheme::WebSocket, 80},      {"wss://", AddressScheme::WebSocketTls, 443},
};

MqttError invalid_port(std::string_view text) { return MqttError::connection("Invalid port: " + std::string(text)); }

}  // namespace

MqttError quic_disabled_error() {
    return MqttError::configuration(
        "QUIC transport is disabled at compile time; enable the `transport-quic` feature");
}

Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text, std::uint16_t default_port) {
    // Drops a path first, so that a colon or digits in it cannot be taken for the port:
    // "h:80/mqtt" becomes "h:80".
    text = text.substr(0, text.find('/'));
    // The last colon is used because an IPv6 literal has colons of its own: "[::1]:1884" gives
    // "[::1]", brackets kept, and 1884.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::pair{std::string(text), default_port};
    const std::string_view port_text = text.substr(colon + 1);
    std::string_view digits = port_text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Catches both "h:" and "h:+". The error quotes the port text as written, sign included.
    if (digits.empty()) return fail(invalid_port(port_text));
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(invalid_port(port_text));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so the value never gets past 655359 and cannot wrap, however
        // many digits follow.
        if (port > 65535) return fail(invalid_port(port_text));
    }
    return std::pair{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

Result<BrokerAddress> parse_broker_address(std::string_view text) {
    for (std::string_view quic : {"quic://", "quics://"}) {
        if (text.starts_with(quic)) {
            auto hp = split_host_port(text.substr(quic.size()), 14567);
            if (!hp) return fail(hp.error());
            return fail(quic_disabled_error());
        }
    }
    AddressScheme scheme = AddressScheme::Tcp;
    std::uint16_t default_port = 1883;
    std::string_view rest = text;
    for (const auto& s : kSchemes) {
        if (text.starts_with(s.prefix)) {
            scheme = s.scheme;
            default_port = s.default_port;
            rest = text.substr(s.prefix.size());
            break;
        }
    }
    auto hp = split_host_port(rest, default_port);
    if (!hp) return fail(hp.error());
    BrokerAddress out{scheme, std::move(hp->first), hp->second, {}};
    // The split has dropped the path, so the WebSocket schemes keep the whole text.
    if (scheme == AddressScheme::WebSocket || scheme == AddressScheme::WebSocketTls) out.url = std::string(text);
    return out;
}

Result<Endpoints> resolve_address_with(const std::string& host, std::uint16_t port, const ResolveOnce& resolve_once,
                                       const std::function<void()>& pause) {
    const std::string addr_str = host + ":" + std::to_string(port);
    QLOG_DEBUG(kTarget, "🌐 DNS RESOLUTION - Starting address resolution", {{"addr_str", addr_str}});
    std::optional<std::string> earlier_error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto found = resolve_once();
        if (found) {
            // An empty answer uses up an attempt but, unlike a transient error, is retried without
            // a pause.
            if (found->empty()) continue;
            QLOG_DEBUG(kTarget, "🌐 DNS RESOLUTION - Address resolved successfully",
                       {{"addr_str", addr_str}, {"resolved_count", std::to_string(found->size())}});
            return std::move(*found);
        }
        // On the third attempt a transient failure is reported like a permanent one, without a
        // further pause.
        if (found.error().transient && attempt < 2) {
            QLOG_WARN(kTarget, "🌐 DNS RESOLUTION - Transient error, retrying",
                      {{"addr_str", addr_str}, {"error", found.error().message}, {"attempt", std::to_string(attempt)}});
            earlier_error = found.error().message;
            pause();
            continue;
        }
        QLOG_ERROR(kTarget, "🌐 DNS RESOLUTION - Failed to resolve address",
                   {{"addr_str", addr_str}, {"error", found.error().message}});
        return fail(MqttError::connection("Failed to resolve address: " + found.error().message));
    }
    // Reached only when the last attempt came back empty. An earlier transient error then says
    // more than "No valid address found": a failure followed by two empty answers returns the
    // failure's text.
    if (earlier_error) return fail(MqttError::connection("Failed to resolve address: " + *earlier_error));
    return fail(MqttError::connection("No valid address found"));
}

Result<Endpoints> resolve_address(const std::string& host, std::uint16_t port) {
    // A bracketed IPv6 literal is the resolver's plain literal.
    std::string name = host;
    // Only the lookup uses the stripped name; the log lines keep the host as given.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return resolve_address_with(
        host, port,
        [&]() -> std::expected<Endpoints, ResolveFailure> {
            boost::asio::io_context io;
            boost::asio::ip::tcp::resolver resolver(io);
            boost::system::error_code ec;
            auto results = resolver.resolve(name, std::to_string(port), ec);
            if (ec) {
                // Only these errors are worth another attempt; all others end the resolution at
                // once.
                const bool transient = ec == boost::asio::error::host_not_found_try_again ||
                                       ec == boost::system::errc::interrupted ||
                                       ec == boost::system::errc::resource_unavailable_try_again ||
                                       ec == boost::system::errc::device_or_resource_busy;
                return std::unexpected(ResolveFailure{ec.message(), transient});
            }
            Endpoints out;
            for (const auto& r : results) out.push_back(r.endpoint());
            return out;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
}

Endpoints apply_cloud_endpoint_rule(Endpoints endpoints, std::string_view host) {
    // All conditions must hold, and a list of one address or none passes through without a log
    // line.
    if (host.size() > 13 && host.find(".iot.") != std::string_view::npos && host.ends_with(kCloudIotSuffix) &&
        endpoints.size() > 1) {
        QLOG_DEBUG(kTarget, "AWS IoT endpoint detected, limiting to first resolved address");
        endpoints.resize(1);
    }
    return endpoints;
}

}  // namespace quenlo::client
