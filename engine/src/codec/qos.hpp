#pragma once
// Quality-of-service levels and the two protocol forms the codec speaks.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlo::codec {

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

constexpr std::uint8_t qos_value(QoS q) { return static_cast<std::uint8_t>(q); }
constexpr std::optional<QoS> qos_from(std::uint8_t v) {
    if (v > 2) return std::nullopt;
    return static_cast<QoS>(v);
}
constexpr QoS min_qos(QoS a, QoS b) { return qos_value(a) < qos_value(b) ? a : b; }
// "AtMostOnce", "AtLeastOnce", "ExactlyOnce".
constexpr std::string_view qos_name(QoS q) {
    switch (q) {
        case QoS::AtMostOnce: return "AtMostOnce";
        case QoS::AtLeastOnce: return "AtLeastOnce";
        case QoS::ExactlyOnce: return "ExactlyOnce";
    }
    return "Invalid";
}

// The protocol form of a connection, numbered as the CONNECT's protocol level.
// A packet struct is the same for both forms; the form is chosen when encoding
// and decoding.
enum class ProtocolVersion : std::uint8_t { V311 = 4, V5 = 5 };

constexpr std::uint8_t version_level(ProtocolVersion v) { return static_cast<std::uint8_t>(v); }
// 4 -> V311, 5 -> V5, anything else -> none.
constexpr std::optional<ProtocolVersion> version_from_level(std::uint8_t level) {
    if (level == 4) return ProtocolVersion::V311;
    if (level == 5) return ProtocolVersion::V5;
    return std::nullopt;
}

}  // namespace quenlo::codec
