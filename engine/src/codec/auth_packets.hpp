#pragma once
// The three AUTH packets the broker and the client send during enhanced
// authentication.

#include <optional>
#include <string_view>

#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::codec {

// 0x18 Continue authentication with the method and, when given, the data.
AuthPacket auth_continue(std::string_view method, std::optional<SharedBytes> data);
// 0x00 Success with the method.
AuthPacket auth_success(std::string_view method);
// A refusal (a reason code of 0x80 or above) with an optional Reason String;
// a success code is refused with ProtocolError
// "Cannot create failure AUTH packet with success reason code".
Result<AuthPacket> auth_failure(ReasonCode reason, std::optional<std::string_view> reason_string);

}  // namespace quenlo::codec
