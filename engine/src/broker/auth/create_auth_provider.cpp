/*
 * Builds the authentication provider that a configuration asks for, or returns a configuration
 * error. create_auth_provider picks a builder by method; the file-based builder loads the password
 * and ACL files through the blocking pool and combines them into one provider. The first failure
 * ends the build and is passed up unchanged, so nothing half-built is returned. Rate limiting is
 * wrapped around the finished provider last, whichever kind it is.
 */
#include "broker/auth/create_auth_provider.hpp"

#include <fmt/format.h>

#include "broker/acl/acl_manager.hpp"
#include "broker/acl/comprehensive_provider.hpp"
#include "broker/auth/providers/allow_all.hpp"
#include "broker/auth/providers/password_file_provider.hpp"
#include "broker/auth/rate_limit/rate_limited_provider.hpp"
#include "broker/auth/rate_limit/rate_limiter.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace quenlo::broker::auth {
namespace {

// Not the kTarget of the providers namespace: lines logged here go out under the server's name.
constexpr std::string_view kTarget = "quenlo::broker::server";

using ProviderResult = Result<std::shared_ptr<AuthProvider>>;

// Token and challenge-response methods are not built into the broker yet; a
// configuration asking for one must not silently fall back to another method.
MqttError method_unavailable(std::string_view method) {
    return MqttError::configuration(fmt::format("Authentication method {} is not available in this build", method));
}

boost::asio::awaitable<Result<std::shared_ptr<providers::PasswordFileAuthProvider>>> load_passwords(
    const std::filesystem::path& path) {
    // The job borrows path by reference; that holds because this coroutine stays suspended until
    // the job is done, and the caller keeps its config alive while it awaits.
    co_return co_await runtime::run_blocking([&path] { return providers::load_password_file(path); });
}

boost::asio::awaitable<Result<std::shared_ptr<acl::AclManager>>> load_acl(const std::filesystem::path& path) {
    co_return co_await runtime::run_blocking([&path] { return acl::load_acl_file(path); });
}

// The password/ACL part of the table (methods None and Password).
boost::asio::awaitable<ProviderResult> build_file_provider(const config::AuthConfig& config) {
    const bool anonymous = config.allow_anonymous;
    if (config.password_file) {
        auto passwords = co_await load_passwords(*config.password_file);
        // With both files set, a bad password file is reported before the ACL file is opened.
        if (!passwords) co_return fail(passwords.error());
        (*passwords)->set_allow_anonymous(anonymous);
        if (config.acl_file) {
            auto acl = co_await load_acl(*config.acl_file);
            if (!acl) co_return fail(acl.error());
            QLOG_INFO(kTarget,
                      fmt::format("Comprehensive authentication enabled (password + ACL, anonymous: {})", anonymous));
            co_return std::make_shared<acl::ComprehensiveAuthProvider>(std::move(*passwords), std::move(*acl));
        }
        QLOG_INFO(kTarget, fmt::format("Password authentication enabled (anonymous: {})", anonymous));
        co_return std::shared_ptr<AuthProvider>(std::move(*passwords));
    }
    if (config.acl_file) {
        // Without a password file the combined provider still needs a password part, so it gets
        // one with no users. That part refuses a CONNECT bringing both user name and password with
        // 0x86, as no name is found; the others follow the anonymous flag.
        auto passwords = std::make_shared<providers::PasswordFileAuthProvider>(std::nullopt, providers::PasswordMap{});
        passwords->set_allow_anonymous(anonymous);
        auto acl = co_await load_acl(*config.acl_file);
        if (!acl) co_return fail(acl.error());
        QLOG_INFO(kTarget, fmt::format("ACL authorization enabled (anonymous: {})", anonymous));
        co_return std::make_shared<acl::ComprehensiveAuthProvider>(std::move(passwords), std::move(*acl));
    }
    if (anonymous) {
        QLOG_INFO(kTarget, "Anonymous authentication enabled");
        co_return std::make_shared<providers::AllowAllAuthProvider>();
    }
    // Neither file and no anonymous access would leave nobody able to connect, so the build fails
    // here instead of yielding such a provider.
    co_return fail(MqttError::configuration("Authentication required but no password or ACL file specified"));
}

boost::asio::awaitable<ProviderResult> build_federated_provider(const config::AuthConfig& config) {
    if (!config.federated_jwt_config)
        co_return fail(MqttError::configuration("Federated JWT authentication requires federated_jwt_config"));
    // The ACL file is read first so that its errors show before anything else.
    if (config.acl_file) {
        auto acl = co_await load_acl(*config.acl_file);
        if (!acl) co_return fail(acl.error());
    }
    co_return fail(method_unavailable("JwtFederated"));
}

}  // namespace

boost::asio::awaitable<ProviderResult> create_auth_provider(const config::AuthConfig& config) {
    const config::RateLimitConfig& limits = config.rate_limit;
    // Stays null when limiting is off; the test after the switch relies on that.
    std::shared_ptr<rate_limit::RateLimiter> limiter;
    if (limits.enabled)
        limiter = std::make_shared<rate_limit::RateLimiter>(limits.max_attempts, limits.window_secs,
                                                            limits.lockout_secs);

    // Starts as an error so that a method value matching no case below ends in a refusal to build,
    // not in an empty provider.
    ProviderResult provider = fail(method_unavailable("None"));
    switch (config.auth_method) {
        case config::AuthMethod::ScramSha256: co_return fail(method_unavailable("ScramSha256"));
        case config::AuthMethod::Jwt: co_return fail(method_unavailable("Jwt"));
        case config::AuthMethod::JwtFederated: provider = co_await build_federated_provider(config); break;
        case config::AuthMethod::None:
        case config::AuthMethod::Password: provider = co_await build_file_provider(config); break;
    }
    // Must come before the wrapping below, which dereferences the result.
    if (!provider) co_return provider;

    if (limiter) {
        QLOG_INFO(kTarget, "Authentication rate limiting enabled",
                  {{"max_attempts", std::to_string(limits.max_attempts)},
                   {"window_secs", std::to_string(limits.window_secs)},
                   {"lockout_secs", std::to_string(limits.lockout_secs)}});
        co_return std::make_shared<rate_limit::RateLimitedAuthProvider>(std::move(*provider), std::move(limiter));
    }
    co_return provider;
}

}  // namespace quenlo::broker::auth
