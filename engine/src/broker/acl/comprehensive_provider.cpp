/*
 * Puts two independent judges behind one provider: a CONNECT goes to the password-file provider,
 * publishes and subscriptions go to the ACL manager. The outcome of authenticate is not stored
 * here, so the caller must pass the identity back in with each authorisation call.
 */
#include "broker/acl/comprehensive_provider.hpp"

#include <fmt/format.h>

#include "broker/auth/providers/log_target.hpp"
#include "log/log.hpp"
#include "log/optional_debug.hpp"

namespace quenlo::broker::acl {

ComprehensiveAuthProvider::ComprehensiveAuthProvider(std::shared_ptr<auth::providers::PasswordFileAuthProvider> passwords,
                                                     std::shared_ptr<AclManager> acl)
    : passwords_(std::move(passwords)), acl_(std::move(acl)) {}

boost::asio::awaitable<Result<auth::AuthResult>> ComprehensiveAuthProvider::authenticate(
    const codec::ConnectPacket& connect, const config::SocketAddress& peer) {
    co_return co_await passwords_->authenticate(connect, peer);
}

// The ACL check never has to suspend, so the optional returned here always holds an answer.
std::optional<bool> ComprehensiveAuthProvider::authorize_publish_now(std::string_view client_id,
                                                                     std::optional<std::string_view> user_id,
                                                                     std::string_view topic) {
    // Logged under the auth providers' target, not the ACL module's own kTarget, so log filters
    // and the test must look there.
    QLOG_DEBUG(auth::providers::kTarget, fmt::format("Checking publish authorization for client={}, user={}, topic={}",
                                                     client_id, log::optional_debug(user_id), topic));
    const bool allowed = acl_->check_publish(user_id, topic);
    QLOG_DEBUG(auth::providers::kTarget, fmt::format("Authorization result: {}", allowed));
    return allowed;
}

// Being a coroutine, it runs only when awaited and its frame holds just the views, so the caller
// must keep the user and filter text alive until then.
boost::asio::awaitable<bool> ComprehensiveAuthProvider::authorize_subscribe(std::string_view,
                                                                            std::optional<std::string_view> user_id,
                                                                            std::string_view filter) {
    co_return acl_->check_subscribe(user_id, filter);
}

}  // namespace quenlo::broker::acl
