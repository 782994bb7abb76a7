/*
 * Checks user name and password against accounts loaded from a file. load_password_file reads and
 * parses the file into a new provider; authenticate then settles missing credentials by the
 * anonymous flag, looks the user up, and hands the hash check to the blocking pool. A refusal is a
 * normal result, while an error result means the check itself could not be carried out. Publishing
 * and subscribing are allowed to everyone.
 */
#include "broker/auth/providers/password_file_provider.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "broker/auth/providers/log_target.hpp"
#include "broker/auth/providers/password_hash.hpp"
#include "broker/auth/text_file.hpp"
#include "files/bounded_file.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace quenlo::broker::auth::providers {
PasswordFileAuthProvider::PasswordFileAuthProvider(std::optional<std::filesystem::path> password_file,
                                                   PasswordMap users)
    : password_file_(std::move(password_file)), users_(std::move(users)) {}

boost::asio::awaitable<Result<AuthResult>> PasswordFileAuthProvider::authenticate(const codec::ConnectPacket& connect,
                                                                                  const config::SocketAddress&) {
    if (!connect.username) {
        if (!allow_anonymous()) co_return AuthResult::refused(codec::ReasonCode::BadUserNameOrPassword);
        QLOG_DEBUG(kTarget, "Anonymous connection allowed");
        co_return AuthResult::accepted();
    }
    // Reached before the lookup, so a name that is in the file gives no identity here: alice
    // without a password is accepted as anonymous or refused.
    if (!connect.password) {
        if (!allow_anonymous()) co_return AuthResult::refused(codec::ReasonCode::BadUserNameOrPassword);
        QLOG_DEBUG(kTarget, "Anonymous connection allowed (username without password)");
        co_return AuthResult::accepted();
    }

    const std::string& user = *connect.username;
    // Compares exact bytes: Alice does not match alice.
    const auto entry = users_.find(user);
    if (entry == users_.end()) {
        QLOG_WARN(kTarget, fmt::format("Authentication failed for user: {} (user not found)", user));
        co_return AuthResult::refused(codec::ReasonCode::BadUserNameOrPassword);
    }

    // Argon2 costs tens of milliseconds of CPU: keep it off the I/O threads.
    // The job borrows from this frame, which outlives it; it captures by
    // reference only, so that it owns nothing that needs destroying.
    std::string password = utf8_lossy(connect.password->view());
    // A reference is enough because users_ is const and no other login can change or move the
    // entry during the wait.
    const std::string& hash = entry->second;
    Result<bool> verified = co_await runtime::run_blocking([&password, &hash] { return verify_password(password, hash); });
    // Wipes the local copy before either return below, so a failed check clears it too.
    // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised
    // away.
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
    if (!verified) co_return fail(verified.error());
    if (!*verified) {
        QLOG_WARN(kTarget, fmt::format("Authentication failed for user: {} (wrong password)", user));
        co_return AuthResult::refused(codec::ReasonCode::BadUserNameOrPassword);
    }
    QLOG_DEBUG(kTarget, fmt::format("Authentication successful for user: {}", user));
    // The one acceptance that carries an identity.
    co_return AuthResult::accepted(user);
}

std::optional<bool> PasswordFileAuthProvider::authorize_publish_now(std::string_view, std::optional<std::string_view>,
                                                                    std::string_view) {
    return true;
}

boost::asio::awaitable<bool> PasswordFileAuthProvider::authorize_subscribe(std::string_view,
                                                                           std::optional<std::string_view>,
                                                                           std::string_view) {
    co_return true;
}

Result<std::shared_ptr<PasswordFileAuthProvider>> load_password_file(const std::filesystem::path& path) {
    auto read = read_utf8_file(path, files::kMaxCredentialFileBytes);
    if (!read.ok)
        return fail(
            MqttError::configuration(fmt::format("Failed to read password file {}: {}", path.string(), read.error)));
    // Anonymous access is still off here; the caller turns it on through set_allow_anonymous.
    auto provider = std::make_shared<PasswordFileAuthProvider>(path, parse_password_text(read.text));
    QLOG_INFO(kTarget,
              fmt::format("Loaded {} users from password file: {}", provider->user_count(), path.string()));
    return provider;
}

}  // namespace quenlo::broker::auth::providers
