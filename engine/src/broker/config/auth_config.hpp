#pragma once
// How connecting clients are authenticated and authorised (`auth_config` of
// `BrokerConfig`), and the limiter of failed attempts. The authentication
// subsystem builds its provider chain from this record.
//
// Every key of `AuthConfig` and `RateLimitConfig` may be left out of a file;
// the default member values below are the file defaults. Fields are in
// declaration order (file keys, compact JSON).
//
// The JWT records are only declared here: code that reads or sets them
// includes jwt_config.hpp. AuthConfig's copy, move, destruction and comparison
// are defined where those records are complete (auth_config.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/heap_optional.hpp"

namespace quenlo::broker::config {

struct JwtConfig;
struct FederatedJwtConfig;

// "None" and "Password" build the same provider (password file, ACL file or
// anonymous access); the others select SCRAM, single-issuer JWT and federated
// JWT.
enum class AuthMethod : std::uint8_t { None, Password, ScramSha256, Jwt, JwtFederated };
inline constexpr std::string_view kAuthMethodNames[] = {"None", "Password", "ScramSha256", "Jwt",
                                                        "JwtFederated"};
constexpr std::span<const std::string_view> variant_names(AuthMethod) { return kAuthMethodNames; }

struct RateLimitConfig {
    bool enabled = true;
    std::uint32_t max_attempts = 5;    // failed attempts allowed within the window
    std::uint64_t window_secs = 60;
    std::uint64_t lockout_secs = 300;

    bool operator==(const RateLimitConfig&) const = default;
};

struct AuthConfig {
    bool allow_anonymous = true;
    std::optional<std::filesystem::path> password_file;
    std::optional<std::filesystem::path> acl_file;
    AuthMethod auth_method = AuthMethod::None;
    std::optional<std::vector<std::uint8_t>> auth_data;  // opaque; in files an array of 0..255
    std::optional<std::filesystem::path> scram_file;
    codec::HeapOptional<JwtConfig> jwt_config;
    codec::HeapOptional<FederatedJwtConfig> federated_jwt_config;
    RateLimitConfig rate_limit;

    AuthConfig();
    AuthConfig(const AuthConfig&);
    AuthConfig(AuthConfig&&) noexcept;
    AuthConfig& operator=(const AuthConfig&);
    AuthConfig& operator=(AuthConfig&&) noexcept;
    ~AuthConfig();

    // Sets the password file and selects the method "Password".
    AuthConfig with_password_file(std::filesystem::path path) const&;
    AuthConfig with_password_file(std::filesystem::path path) &&;
    // Sets the ACL file; the method is unchanged.
    AuthConfig with_acl_file(std::filesystem::path path) const&;
    AuthConfig with_acl_file(std::filesystem::path path) &&;

    bool operator==(const AuthConfig&) const;
};

}  // namespace quenlo::broker::config
