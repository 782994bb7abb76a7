#include "broker/config/auth_config.hpp"

#include <utility>

namespace quenlo::broker::config {

AuthConfig AuthConfig::with_password_file(std::filesystem::path path) const& {
    return AuthConfig(*this).with_password_file(std::move(path));
}

AuthConfig AuthConfig::with_password_file(std::filesystem::path path) && {
    password_file = std::move(path);
    auth_method = AuthMethod::Password;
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
