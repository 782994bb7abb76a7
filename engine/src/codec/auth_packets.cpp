/*
 * Fills AuthPacket values for the steps of an authentication exchange. The first two builders
 * return the packet itself, while the failure builder checks its code first and returns a Result.
 */
#include "codec/auth_packets.hpp"

namespace quenlo::codec {

AuthPacket auth_continue(std::string_view method, std::optional<SharedBytes> data) {
    AuthPacket a;
    a.reason_code = ReasonCode::ContinueAuthentication;
    (void)a.properties.add_string(PropertyId::AuthenticationMethod, method);
    if (data) (void)a.properties.add_binary(PropertyId::AuthenticationData, std::move(*data));
    return a;
}

AuthPacket auth_success(std::string_view method) {
    // The reason code keeps its default, Success, so only the method has to be added.
    AuthPacket a;
    (void)a.properties.add_string(PropertyId::AuthenticationMethod, method);
    return a;
}

Result<AuthPacket> auth_failure(ReasonCode reason, std::optional<std::string_view> reason_string) {
    if (!is_failure(reason)) {
        return fail(MqttError::protocol("Cannot create failure AUTH packet with success reason code"));
    }
    AuthPacket a;
    a.reason_code = reason;
    if (reason_string) (void)a.properties.add_string(PropertyId::ReasonString, *reason_string);
    return a;
}

}  // namespace quenlo::codec
