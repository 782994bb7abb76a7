/*
 * Defines AuthConfig's special members and the setters that return a changed configuration. Each
 * const& setter copies the object and calls its && twin on the copy, so the change itself is
 * written once and the original stays as it was.
 */
#include "broker/config/auth_config.hpp"

#include <utility>

#include "broker/config/jwt_config.hpp"

namespace quenlo::broker::config {

AuthConfig::AuthConfig() = default;
AuthConfig::AuthConfig(const AuthConfig&) = default;
AuthConfig::AuthConfig(AuthConfig&&) noexcept = default;
AuthConfig& AuthConfig::operator=(const AuthConfig&) = default;
AuthConfig& AuthConfig::operator=(AuthConfig&&) noexcept = default;
AuthConfig::~AuthConfig() = default;
bool AuthConfig::operator==(const AuthConfig&) const = default;

AuthConfig AuthConfig::with_password_file(std::filesystem::path path) const& {
    return AuthConfig(*this).with_password_file(std::move(path));
}

AuthConfig AuthConfig::with_password_file(std::filesystem::path path) && {
    password_file = std::move(path);
    auth_method = AuthMethod::Password;
    // The result is a new object built by moving from this one, so a named object used this way is
    // left moved-from.
    return std::move(*this);
}

AuthConfig AuthConfig::with_acl_file(std::filesystem::path path) const& {
    return AuthConfig(*this).with_acl_file(std::move(path));
}

AuthConfig AuthConfig::with_acl_file(std::filesystem::path path) && {
    acl_file = std::move(path);
    return std::move(*this);
}

}  // namespace quenlo::broker::config
