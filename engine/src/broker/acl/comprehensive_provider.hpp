/*
 * Adapts a password-file provider and an ACL manager to the AuthProvider interface by delegating
 * each call to one of them. The object holds no state per connection, only the two shared
 * pointers, so the identity travels through the arguments.
 */
#pragma once
// Password-file authentication with ACL authorisation: CONNECT is judged
// exactly as by the password-file provider, PUBLISH and SUBSCRIBE by the ACL
// manager under the connection's identity.

#include <memory>

#include "broker/acl/acl_manager.hpp"
#include "broker/auth/auth_provider.hpp"
#include "broker/auth/providers/password_file_provider.hpp"

namespace quenlo::broker::acl {

class ComprehensiveAuthProvider final : public auth::AuthProvider {
public:
    // Both pointers must be non-null: they are stored unchecked and dereferenced by the accessors
    // and by each call.
    ComprehensiveAuthProvider(std::shared_ptr<auth::providers::PasswordFileAuthProvider> passwords,
                              std::shared_ptr<AclManager> acl);

    const auth::providers::PasswordFileAuthProvider& passwords() const { return *passwords_; }
    const AclManager& acl() const { return *acl_; }

    boost::asio::awaitable<Result<auth::AuthResult>> authenticate(const codec::ConnectPacket& connect,
                                                                  const config::SocketAddress& peer) override;
    // Answers directly instead of returning an awaitable, unlike the subscribe check, because the
    // ACL decision is an in-memory lookup.
    std::optional<bool> authorize_publish_now(std::string_view client_id, std::optional<std::string_view> user_id,
                                              std::string_view topic) override;
    boost::asio::awaitable<bool> authorize_subscribe(std::string_view client_id,
                                                     std::optional<std::string_view> user_id,
                                                     std::string_view filter) override;

private:
    // Shared ownership keeps both objects alive as long as the provider, even after the code that
    // created them drops its own pointers.
    std::shared_ptr<auth::providers::PasswordFileAuthProvider> passwords_;
    std::shared_ptr<AclManager> acl_;
};

}  // namespace quenlo::broker::acl
