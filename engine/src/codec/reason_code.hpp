#pragma once
// MQTT 5.0 reason codes: their names (as shown in logs, e.g. "NotAuthorized"),
// their texts (e.g. "Not authorized"), which packets may carry them, and the
// mapping onto the MQTT 3.1.1 CONNACK return codes and SUBACK codes.
//
// 0x00 is Success, Normal disconnection and Granted QoS 0 at once; its name is
// "Success" whatever packet carries it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlo::codec {

enum class ReasonCode : std::uint8_t {
    Success = 0x00,
    GrantedQoS1 = 0x01,
    GrantedQoS2 = 0x02,
    DisconnectWithWillMessage = 0x04,
    NoMatchingSubscribers = 0x10,
    NoSubscriptionExisted = 0x11,
    ContinueAuthentication = 0x18,
    ReAuthenticate = 0x19,
    UnspecifiedError = 0x80,
    MalformedPacket = 0x81,
    ProtocolError = 0x82,
    ImplementationSpecificError = 0x83,
    UnsupportedProtocolVersion = 0x84,
    ClientIdentifierNotValid = 0x85,
    BadUserNameOrPassword = 0x86,
    NotAuthorized = 0x87,
    ServerUnavailable = 0x88,
    ServerBusy = 0x89,
    Banned = 0x8A,
    ServerShuttingDown = 0x8B,
    BadAuthenticationMethod = 0x8C,
    KeepAliveTimeout = 0x8D,
    SessionTakenOver = 0x8E,
    TopicFilterInvalid = 0x8F,
    TopicNameInvalid = 0x90,
    PacketIdentifierInUse = 0x91,
    PacketIdentifierNotFound = 0x92,
    ReceiveMaximumExceeded = 0x93,
    TopicAliasInvalid = 0x94,
    PacketTooLarge = 0x95,
    MessageRateTooHigh = 0x96,
    QuotaExceeded = 0x97,
    AdministrativeAction = 0x98,
    PayloadFormatInvalid = 0x99,
    RetainNotSupported = 0x9A,
    QoSNotSupported = 0x9B,
    UseAnotherServer = 0x9C,
    ServerMoved = 0x9D,
    SharedSubscriptionsNotSupported = 0x9E,
    ConnectionRateExceeded = 0x9F,
    MaximumConnectTime = 0xA0,
    SubscriptionIdentifiersNotSupported = 0xA1,
    WildcardSubscriptionsNotSupported = 0xA2,
};

constexpr std::uint8_t reason_value(ReasonCode c) { return static_cast<std::uint8_t>(c); }
constexpr bool is_failure(ReasonCode c) { return reason_value(c) >= 0x80; }

// "NotAuthorized"; "Unknown" for a byte that is no reason code.
std::string_view reason_name(ReasonCode c);
// "Not authorized"; "Unknown reason code" for a byte that is none.
std::string_view reason_text(ReasonCode c);
// True for the codes above. The decoder refuses any other byte where a reason
// code is expected; it does not restrict codes to the packets the standard
// lists them for, since this broker answers PUBLISH with 0x9B in PUBACK/PUBREC.
bool is_known_reason(std::uint8_t value);

// CONNACK in the MQTT 3.1.1 form: the return code written for a reason code
// (0 accepted, 1 unacceptable protocol version, 2 identifier rejected,
// 3 server unavailable, 4 bad user name or password, 5 not authorized).
std::uint8_t connack_return_code_v311(ReasonCode c);
// And back, for a received 3.1.1 CONNACK; none for codes above 5.
std::optional<ReasonCode> reason_from_connack_return_code_v311(std::uint8_t code);
// SUBACK in the MQTT 3.1.1 form: 0, 1, 2 pass, everything from 0x03 up is 0x80.
constexpr std::uint8_t suback_code_v311(ReasonCode c) {
    return reason_value(c) <= 2 ? reason_value(c) : 0x80;
}

}  // namespace quenlo::codec
