#pragma once
// The provider of an open broker: every CONNECT is accepted without identity
// (a user name in it does not become one) and every topic is allowed.

#include "broker/auth/auth_provider.hpp"

namespace quenlo::broker::auth::providers {

class AllowAllAuthProvider final : public AuthProvider {
public:
    boost::asio::awaitable<Result<AuthResult>> authenticate(const codec::ConnectPacket& connect,
                                                            const config::SocketAddress& peer) override;
    std::optional<bool> authorize_publish_now(std::string_view client_id, std::optional<std::string_view> user_id,
                                              std::string_view topic) override;
    boost::asio::awaitable<bool> authorize_subscribe(std::string_view client_id,
                                                     std::optional<std::string_view> user_id,
                                                     std::string_view filter) override;
};

}  // namespace quenlo::broker::auth::providers
