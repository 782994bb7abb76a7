#pragma once
// The one interface through which the broker decides who may connect and what
// a connected client may publish and subscribe to. The broker holds one
// provider (built by create_auth_provider) and shares it with every connection
// task; a reload may replace it for later connections.
//
// Operations, always in this order:
//   1. authenticate            plain CONNECT (no Authentication Method)
//   2. authorize_publish       each inbound PUBLISH
//   3. authorize_subscribe     each SUBSCRIBE filter, and stored ones on restore
//   4. supports_enhanced_auth  false: a CONNECT with a method gets 0x8C
//   5. authenticate_enhanced   each step of an enhanced authentication
//   6. reauthenticate          AUTH 0x19 on an established connection
//   7. cleanup_session         once at the end of a connection with an identity
// Refusals are results (a reason code, or false); an error result of 1, 5 and
// 6 is the provider's own failure and ends the connection attempt.
//
// The arguments are borrowed: await each call in the expression that makes it,
//   auto r = co_await provider->authenticate(connect, peer);
// so that they outlive the operation.
//
// Thread safety: one provider serves every connection at once; implementations
// guard their own state and never hold a lock across a suspension.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/config/socket_address.hpp"
#include "codec/packet.hpp"
#include "codec/reason_code.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::auth {

// The answer to a plain CONNECT.
struct AuthResult {
    bool authenticated = false;
    // Success when accepted, else the CONNACK reason: 0x86, 0x8C or 0x9F.
    codec::ReasonCode reason_code = codec::ReasonCode::Success;
    // The identity the connection acts under; absent for anonymous acceptance.
    std::optional<std::string> user_id;

    static AuthResult accepted(std::optional<std::string> user_id = std::nullopt) {
        return {true, codec::ReasonCode::Success, std::move(user_id)};
    }
    static AuthResult refused(codec::ReasonCode reason) { return {false, reason, std::nullopt}; }

    bool operator==(const AuthResult&) const = default;
};

enum class EnhancedAuthStatus : std::uint8_t { Success = 0, Continue = 1, Failed = 2 };

// The answer to one step of enhanced authentication.
struct EnhancedAuthResult {
    EnhancedAuthStatus status = EnhancedAuthStatus::Failed;
    // 0x00 with Success, 0x18 with Continue, 0x80 or above with Failed.
    codec::ReasonCode reason_code = codec::ReasonCode::BadAuthenticationMethod;
    std::string auth_method;                          // echoes the step's method
    std::optional<std::vector<std::uint8_t>> auth_data;  // Authentication Data for the client
    std::optional<std::string> reason_string;         // Reason String of a refusal
    std::optional<std::string> user_id;               // set by Success

    // The refusal of a provider that does not do enhanced authentication.
    static EnhancedAuthResult bad_method(std::string_view method) {
        return {EnhancedAuthStatus::Failed, codec::ReasonCode::BadAuthenticationMethod, std::string(method),
                std::nullopt, std::nullopt, std::nullopt};
    }

    bool operator==(const EnhancedAuthResult&) const = default;
};

using AuthData = std::optional<std::span<const std::uint8_t>>;

class AuthProvider {
public:
    virtual ~AuthProvider() = default;

    // 1. A CONNECT without Authentication Method, from `peer`.
    virtual boost::asio::awaitable<Result<AuthResult>> authenticate(const codec::ConnectPacket& connect,
                                                                    const config::SocketAddress& peer) = 0;
    // 2. True = the PUBLISH to `topic` is allowed. Default: authorize_publish_now's answer, false without one.
    virtual boost::asio::awaitable<bool> authorize_publish(std::string_view client_id,
                                                           std::optional<std::string_view> user_id,
                                                           std::string_view topic);
    // 2, answered without waiting by a provider that can (every built-in one
    // does), so that a PUBLISH makes no coroutine frame for it; nullopt (the
    // default): await authorize_publish. A provider overrides one of the two.
    virtual std::optional<bool> authorize_publish_now(std::string_view client_id,
                                                      std::optional<std::string_view> user_id, std::string_view topic);
    // 3. True = the subscription to `filter` (as sent, "$share/..." included) is allowed.
    virtual boost::asio::awaitable<bool> authorize_subscribe(std::string_view client_id,
                                                             std::optional<std::string_view> user_id,
                                                             std::string_view filter) = 0;
    // 4. Default: false.
    virtual bool supports_enhanced_auth() const;
    // 5. Default: Failed, 0x8C, the method echoed.
    virtual boost::asio::awaitable<Result<EnhancedAuthResult>> authenticate_enhanced(std::string_view method,
                                                                                     AuthData data,
                                                                                     std::string_view client_id);
    // 6. Default: as 5.
    virtual boost::asio::awaitable<Result<EnhancedAuthResult>> reauthenticate(std::string_view method, AuthData data,
                                                                              std::string_view client_id,
                                                                              std::optional<std::string_view> user_id);
    // 7. Default: nothing.
    virtual boost::asio::awaitable<void> cleanup_session(std::string_view user_id);
};

}  // namespace quenlo::broker::auth
