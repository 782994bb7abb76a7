#pragma once
// Optional delivery behaviour of `BrokerConfig`: change-only delivery, echo
// suppression, redirection of connecting clients to other brokers, and the
// (unconsulted) server delivery strategy. Keys are in declaration order; the
// default member values are the file defaults (`LoadBalancerConfig::backends`
// is required in files).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::broker::config {

// Deliver a message on the matching topics only when its payload changed.
struct ChangeOnlyDeliveryConfig {
    bool enabled = false;
    std::vector<std::string> topic_patterns;  // topic filters

    bool operator==(const ChangeOnlyDeliveryConfig&) const = default;
};

struct EchoSuppressionConfig {
    bool enabled = false;
    // The user property that carries the originating client's identifier.
    std::string property_key = "x-origin-client-id";

    bool operator==(const EchoSuppressionConfig&) const = default;
};

struct LoadBalancerConfig {
    std::vector<std::string> backends;  // each handed to the client as written

    // The backend for a client: SipHash-1-3 (zero keys) of the identifier's
    // bytes followed by 0xFF, modulo the number of backends; the same
    // identifier always lands on the same backend for a given list. Null when
    // there are no backends.
    const std::string* select_backend(std::string_view client_id) const;

    bool operator==(const LoadBalancerConfig&) const = default;
};

// Read, defaulted and written back; no engine component consults it.
enum class ServerDeliveryStrategy : std::uint8_t { control_only, per_topic, per_publish };
inline constexpr std::string_view kServerDeliveryStrategyNames[] = {"control_only", "per_topic", "per_publish"};
constexpr std::span<const std::string_view> variant_names(ServerDeliveryStrategy) {
    return kServerDeliveryStrategyNames;
}

}  // namespace quenlo::broker::config
