/*
 * Accepts each CONNECT and allows each topic and filter without looking at its arguments.
 * Overriding authorize_publish_now is enough for publishing, since the inherited authorize_publish
 * returns that answer; the enhanced authentication defaults stay in force, so those requests are
 * still turned down.
 */
#include "broker/auth/providers/allow_all.hpp"

namespace quenlo::broker::auth::providers {

boost::asio::awaitable<Result<AuthResult>> AllowAllAuthProvider::authenticate(const codec::ConnectPacket&,
                                                                              const config::SocketAddress&) {
    co_return AuthResult::accepted();
}

std::optional<bool> AllowAllAuthProvider::authorize_publish_now(std::string_view, std::optional<std::string_view>,
                                                                std::string_view) {
    return true;
}

boost::asio::awaitable<bool> AllowAllAuthProvider::authorize_subscribe(std::string_view,
                                                                       std::optional<std::string_view>,
                                                                       std::string_view) {
    co_return true;
}

}  // namespace quenlo::broker::auth::providers
