/*
 * Looks reason codes up in one constant table and folds them to and from the 3.1.1 CONNACK return
 * codes with two switches. Names, texts and the known-or-not test all go through the same search,
 * so a byte counts as known exactly when it has a row. The two CONNACK mappings are not inverses:
 * several reason codes share one return code, and the way back picks a single representative.
 */
#include "codec/reason_code.hpp"

#include <array>

namespace quenlo::codec {
namespace {

// Both views point at string literals, so what reason_name and reason_text hand out stays valid
// for the whole run.
struct Entry {
    std::uint8_t value;
    std::string_view name;
    std::string_view text;
};

// A code added to ReasonCode needs a row here as well; without one is_known_reason returns false
// for it and its name comes out as "Unknown". Values must stay unique, since the search stops at
// the first match.
constexpr Entry kEntries[] = {
    {0x00, "Success", "Success"},
    {0x01, "GrantedQoS1", "Granted QoS 1"},
    {0x02, "GrantedQoS2", "Granted QoS 2"},
    {0x04, "DisconnectWithWillMessage", "Disconnect with Will Message"},
    {0x10, "NoMatchingSubscribers", "No matching subscribers"},
    {0x11, "NoSubscriptionExisted", "No subscription existed"},
    {0x18, "ContinueAuthentication", "Continue authentication"},
    {0x19, "ReAuthenticate", "Re-authenticate"},
    {0x80, "UnspecifiedError", "Unspecified error"},
    {0x81, "MalformedPacket", "Malformed Packet"},
    {0x82, "ProtocolError", "Protocol Error"},
    {0x83, "ImplementationSpecificError", "Implementation specific error"},
    {0x84, "UnsupportedProtocolVersion", "Unsupported Protocol Version"},
    {0x85, "ClientIdentifierNotValid", "Client Identifier not valid"},
    {0x86, "BadUserNameOrPassword", "Bad User Name or Password"},
    {0x87, "NotAuthorized", "Not authorized"},
    {0x88, "ServerUnavailable", "Server unavailable"},
    {0x89, "ServerBusy", "Server busy"},
    {0x8A, "Banned", "Banned"},
    {0x8B, "ServerShuttingDown", "Server shutting down"},
    {0x8C, "BadAuthenticationMethod", "Bad authentication method"},
    {0x8D, "KeepAliveTimeout", "Keep Alive timeout"},
    {0x8E, "SessionTakenOver", "Session taken over"},
    {0x8F, "TopicFilterInvalid", "Topic Filter invalid"},
    {0x90, "TopicNameInvalid", "Topic Name invalid"},
    {0x91, "PacketIdentifierInUse", "Packet Identifier in use"},
    {0x92, "PacketIdentifierNotFound", "Packet Identifier not found"},
    {0x93, "ReceiveMaximumExceeded", "Receive Maximum exceeded"},
    {0x94, "TopicAliasInvalid", "Topic Alias invalid"},
    {0x95, "PacketTooLarge", "Packet too large"},
    {0x96, "MessageRateTooHigh", "Message rate too high"},
    {0x97, "QuotaExceeded", "Quota exceeded"},
    {0x98, "AdministrativeAction", "Administrative action"},
    {0x99, "PayloadFormatInvalid", "Payload format invalid"},
    {0x9A, "RetainNotSupported", "Retain not supported"},
    {0x9B, "QoSNotSupported", "QoS not supported"},
    {0x9C, "UseAnotherServer", "Use another server"},
    {0x9D, "ServerMoved", "Server moved"},
    {0x9E, "SharedSubscriptionsNotSupported", "Shared Subscriptions not supported"},
    {0x9F, "ConnectionRateExceeded", "Connection rate exceeded"},
    {0xA0, "MaximumConnectTime", "Maximum connect time"},
    {0xA1, "SubscriptionIdentifiersNotSupported", "Subscription Identifiers not supported"},
    {0xA2, "WildcardSubscriptionsNotSupported", "Wildcard Subscriptions not supported"},
};

// Linear scan that does not depend on the row order. The result points into the static table, or
// is null for a gap such as 0x03.
const Entry* find(std::uint8_t value) {
    for (const auto& e : kEntries) {
        if (e.value == value) return &e;
    }
    return nullptr;
}

}  // namespace

// ReasonCode has a fixed underlying type, so a byte without an enumerator may be cast to it and
// arrive here; the null check covers that case.
std::string_view reason_name(ReasonCode c) {
    const Entry* e = find(reason_value(c));
    return e ? e->name : "Unknown";
}

std::string_view reason_text(ReasonCode c) {
    const Entry* e = find(reason_value(c));
    return e ? e->text : "Unknown reason code";
}

bool is_known_reason(std::uint8_t value) { return find(value) != nullptr; }

// Loses detail: ServerBusy and QuotaExceeded both become 3. The default also takes non-failure
// codes other than Success, so GrantedQoS1 gives 3 too.
std::uint8_t connack_return_code_v311(ReasonCode c) {
    switch (c) {
        case ReasonCode::Success: return 0;
        case ReasonCode::UnsupportedProtocolVersion: return 1;
        case ReasonCode::ClientIdentifierNotValid: return 2;
        case ReasonCode::BadUserNameOrPassword:
        case ReasonCode::BadAuthenticationMethod: return 4;
        case ReasonCode::NotAuthorized:
        case ReasonCode::Banned: return 5;
        default: return 3;  // every other refusal: the server cannot take the client now
    }
}

// Banned, for example, is written as 5 and read back as NotAuthorized; ServerBusy goes out as 3
// and returns as ServerUnavailable.
std::optional<ReasonCode> reason_from_connack_return_code_v311(std::uint8_t code) {
    switch (code) {
        case 0: return ReasonCode::Success;
        case 1: return ReasonCode::UnsupportedProtocolVersion;
        case 2: return ReasonCode::ClientIdentifierNotValid;
        case 3: return ReasonCode::ServerUnavailable;
        case 4: return ReasonCode::BadUserNameOrPassword;
        case 5: return ReasonCode::NotAuthorized;
        default: return std::nullopt;
    }
}


}  // namespace quenlo::codec
