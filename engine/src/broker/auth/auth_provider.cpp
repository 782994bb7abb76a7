/*
 * Supplies the fallback behaviour a provider inherits when it does not override an operation:
 * publishing is refused, enhanced authentication is turned down with the method echoed, and
 * session cleanup does nothing. authorize_publish rests on authorize_publish_now, so a provider
 * that overrides the immediate form also gets the awaitable one.
 */
#include "broker/auth/auth_provider.hpp"

namespace quenlo::broker::auth {

boost::asio::awaitable<bool> AuthProvider::authorize_publish(std::string_view client_id,
                                                             std::optional<std::string_view> user_id,
                                                             std::string_view topic) {
    // This is a virtual call, so an override's answer is used here; with neither form overridden
    // the nullopt below becomes false and the PUBLISH is denied.
    co_return authorize_publish_now(client_id, user_id, topic).value_or(false);
}

std::optional<bool> AuthProvider::authorize_publish_now(std::string_view, std::optional<std::string_view>,
                                                        std::string_view) {
    return std::nullopt;
}

bool AuthProvider::supports_enhanced_auth() const { return false; }

boost::asio::awaitable<Result<EnhancedAuthResult>> AuthProvider::authenticate_enhanced(std::string_view method,
                                                                                       AuthData /*data*/,
                                                                                       std::string_view /*client_id*/) {
    co_return EnhancedAuthResult::bad_method(method);
}

boost::asio::awaitable<Result<EnhancedAuthResult>> AuthProvider::reauthenticate(
    std::string_view method, AuthData /*data*/, std::string_view /*client_id*/,
    std::optional<std::string_view> /*user_id*/) {
    co_return EnhancedAuthResult::bad_method(method);
}

boost::asio::awaitable<void> AuthProvider::cleanup_session(std::string_view /*user_id*/) { co_return; }

}  // namespace quenlo::broker::auth
