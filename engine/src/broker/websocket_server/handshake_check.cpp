/*
 * Decides from the request target, origin and offered subprotocols whether a WebSocket upgrade may
 * proceed, without doing any I/O beyond logging. The path is checked first, then the origin, and
 * the first failure sets the HTTP status. Subprotocol matching comes last and cannot refuse: it
 * only decides whether the reply names one.
 */
#include "broker/websocket_server/handshake_check.hpp"

#include "broker/websocket_server/log_target.hpp"
#include "log/log.hpp"
#include "log/optional_debug.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quenlo::broker::websocket_server {
namespace {

bool visible_ascii_or_tab(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// "/mqtt?x=1" -> "/mqtt"; "http://host:80/mqtt?x" -> "/mqtt"; "" -> "/".
std::string_view request_path(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        const auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
    }
    return target.empty() ? std::string_view("/") : target;
}

}  // namespace

HandshakeDecision check_upgrade_request(const WebSocketServerConfig& config, const UpgradeRequestView& request) {
    const std::string_view path = request_path(request.target);
    // The match is exact and case-sensitive: "/mqtt/" does not match "/mqtt".
    if (path != config.path) {
        QLOG_DEBUG(kTarget, fmt::format("WebSocket path mismatch: {} != {}", path, config.path));
        return {404, std::nullopt};
    }

    if (config.allowed_origins) {
        std::optional<std::string_view> origin = request.origin;
        // An origin with other bytes counts as missing, and a missing origin is refused whenever a
        // list is configured. An empty list therefore refuses everyone, while no list skips the
        // check.
        if (origin && !visible_ascii_or_tab(*origin)) origin.reset();
        const bool allowed =
            origin && std::any_of(config.allowed_origins->begin(), config.allowed_origins->end(),
                                  [&](const std::string& o) { return equals_ignoring_ascii_case(o, *origin); });
        if (!allowed) {
            QLOG_DEBUG(kTarget, fmt::format("WebSocket origin rejected: {}", log::optional_debug(origin)));
            return {403, std::nullopt};
        }
    }

    HandshakeDecision accept;
    if (request.protocols && visible_ascii_or_tab(*request.protocols)) {
        std::string_view rest = *request.protocols;
        for (;;) {
            const auto comma = rest.find(',');
            // For "chat, mqtt" and subprotocol "mqtt", the first pass tests "chat"; the second
            // finds no comma, so substr takes all of " mqtt", which trims to a match. Case matters
            // here, unlike for origins.
            if (trim(rest.substr(0, comma)) == config.subprotocol) {
                accept.subprotocol = config.subprotocol;
                break;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return accept;
}

}  // namespace quenlo::broker::websocket_server
