#pragma once
// User name and password authentication against a password file.
//
//   CONNECT without user name          anonymous allowed ? accept (no identity) : 0x86
//   user name, no password             anonymous allowed ? accept (no identity) : 0x86
//   unknown user name                  WARN "... (user not found)", 0x86
//   password verifies                  accept with the user name as identity
//   otherwise                          WARN "... (wrong password)", 0x86
// The password is verified (Argon2, tens of milliseconds) on the blocking pool,
// never on the connection's I/O thread. Authorisation allows everything.
//
// Thread safety: the user map is immutable after loading (a new file means a
// new provider); the anonymous flag is atomic.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "broker/auth/auth_provider.hpp"
#include "broker/auth/providers/password_file.hpp"

namespace quenlo::broker::auth::providers {

class PasswordFileAuthProvider final : public AuthProvider {
public:
    PasswordFileAuthProvider(std::optional<std::filesystem::path> password_file, PasswordMap users);

    // False after loading; the chain sets it from the configuration.
    void set_allow_anonymous(bool allow) { allow_anonymous_.store(allow); }
    bool allow_anonymous() const { return allow_anonymous_.load(); }
    const std::optional<std::filesystem::path>& password_file() const { return password_file_; }
    std::size_t user_count() const { return users_.size(); }

    boost::asio::awaitable<Result<AuthResult>> authenticate(const codec::ConnectPacket& connect,
                                                            const config::SocketAddress& peer) override;
    std::optional<bool> authorize_publish_now(std::string_view client_id, std::optional<std::string_view> user_id,
                                              std::string_view topic) override;
    boost::asio::awaitable<bool> authorize_subscribe(std::string_view client_id,
                                                     std::optional<std::string_view> user_id,
                                                     std::string_view filter) override;

private:
    const std::optional<std::filesystem::path> password_file_;
    const PasswordMap users_;
    std::atomic<bool> allow_anonymous_{false};
};

// Reads and parses the password file. Unreadable: configuration error
// "Failed to read password file {path}: {reason}".
Result<std::shared_ptr<PasswordFileAuthProvider>> load_password_file(const std::filesystem::path& path);

}  // namespace quenlo::broker::auth::providers
