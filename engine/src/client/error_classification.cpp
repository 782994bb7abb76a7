/*
 * Sorts an error into a numeric category and tells from that number whether it counts as
 * recoverable. A server's refusal code decides first, then packet identifier exhaustion, and only
 * then the error's kind, with the text searched for connection errors alone. Categories 5, 6 and
 * 8, like unknown numbers, are not recoverable.
 */
#include "client/error_classification.hpp"

#include <initializer_list>
#include <string_view>

#include "client/client_errors.hpp"

namespace quenlo::client {
namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
        if (text.find(p) != std::string::npos) return true;
    }
    return false;
}

std::uint8_t classify_refusal(std::uint8_t code) {
    if (code == 0x88 || code == 0x89) return 1;
    if (code == 0x97) return 2;
    if (code == 0x8E) return 5;
    if (code == 0x8B) return 6;
    if (code >= 0xBA && code <= 0xBE) return 7;
    return 8;
}

}  // namespace

std::uint8_t classify_error(const MqttError& error) {
    if (auto code = refusal_code(error)) return classify_refusal(codec::reason_value(*code));
    if (is_packet_id_exhausted(error)) return 3;
    switch (error.kind()) {
        case ErrorKind::ConnectionError:
            // Tested before the list below because the two overlap: "connection reset by peer"
            // contains "reset by peer" and gives 8, while "connection reset" alone gives 0. The
            // search is case-sensitive.
            if (contains_any(error.text(),
                             {"Connection reset by peer", "RST", "TCP RST", "reset by peer", "connection limit", "client limit"}))
                return 8;
            if (contains_any(error.text(), {"temporarily unavailable", "Connection refused", "Network is unreachable",
                                            "connection reset", "broken pipe", "timed out"}))
                return 0;
            return 8;
        case ErrorKind::Timeout: return 0;
        case ErrorKind::ServerShuttingDown: return 6;
        default: return 8;
    }
}

bool is_recoverable_category(std::uint8_t category) {
    switch (category) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 7: return true;
        default: return false;
    }
}

}  // namespace quenlo::client
