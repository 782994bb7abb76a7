/*
 * Turns the authentication settings into a single provider, chosen by method and wrapped in rate
 * limiting when that is enabled. The None and Password methods share one path, where the password
 * file, the ACL file and the anonymous flag decide what is built. Password, ACL, SCRAM and JWT
 * loading run on the blocking pool, so file reads do not hold up the calling coroutine's thread.
 * The first failure goes back to the caller with its error, and the wrapper is only ever put
 * around a provider that was built.
 */
#include "broker/auth_setup/create_auth_provider.hpp"

#include <fmt/format.h>

#include "broker/acl/acl_manager.hpp"
#include "broker/acl/comprehensive_provider.hpp"
#include "broker/auth/providers/allow_all.hpp"
#include "broker/auth/providers/password_file_provider.hpp"
#include "broker/auth/rate_limit/rate_limited_provider.hpp"
#include "broker/auth/rate_limit/rate_limiter.hpp"
#include "broker/auth_mechanisms/jwt/jwt_provider.hpp"
#include "broker/auth_mechanisms/jwt_federated/federated_provider.hpp"
#include "broker/auth_mechanisms/scram/scram_provider.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace quenlo::broker::auth_setup {

namespace {

using auth::AuthProvider;
namespace providers = auth::providers;
namespace rate_limit = auth::rate_limit;
constexpr std::string_view kTarget = "quenlo::broker::server";

using ProviderResult = Result<std::shared_ptr<AuthProvider>>;

boost::asio::awaitable<Result<std::shared_ptr<providers::PasswordFileAuthProvider>>> load_passwords(
    const std::filesystem::path& path) {
    // The path is borrowed by this coroutine and again by the job, so the configuration it belongs
    // to must stay alive until the result is back.
    co_return co_await runtime::run_blocking([&path] { return providers::load_password_file(path); });
}

boost::asio::awaitable<Result<std::shared_ptr<acl::AclManager>>> load_acl(const std::filesystem::path& path) {
    co_return co_await runtime::run_blocking([&path] { return acl::load_acl_file(path); });
}

// The password/ACL part of the table (methods None and Password).
boost::asio::awaitable<ProviderResult> build_file_provider(const config::AuthConfig& config) {
    // Outcomes: both files give password plus ACL checks, a password file alone gives password
    // checks, an ACL file alone gives ACL checks over an empty user list, and neither file gives
    // allow-all or an error depending on this flag.
    const bool anonymous = config.allow_anonymous;
    if (config.password_file) {
        auto passwords = co_await load_passwords(*config.password_file);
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
        // The combined provider takes a password half even when no password file is set. The empty
        // map holds no users, so the anonymous flag still has to be passed on to it.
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
    // With no file and anonymous access off there is nothing to check a client against, so setup
    // fails here, for method None as well as Password.
    co_return fail(MqttError::configuration("Authentication required but no password or ACL file specified"));
}

// The token and challenge-response providers read their own settings and
// files; password_file and acl_file play no part (the federated provider
// alone reads acl_file).
template <class Build>
boost::asio::awaitable<ProviderResult> build_on_blocking_pool(Build build) {
    // The callable is moved into the job, but what it captured by reference is not copied, so the
    // configuration must outlive the await.
    auto built = co_await runtime::run_blocking(std::move(build));
    if (!built) co_return fail(built.error());
    // Each factory returns a pointer to its own provider class; the conversion to the base pointer
    // is what lets one template serve them all.
    co_return std::shared_ptr<AuthProvider>(std::move(*built));
}

boost::asio::awaitable<ProviderResult> build_federated(const config::AuthConfig& config) {
    // This builder is a coroutine itself, so it is awaited directly instead of being handed to the
    // pool as a function.
    auto built = co_await auth_mechanisms::jwt_federated::build_federated_provider(config);
    if (!built) co_return fail(built.error());
    co_return std::shared_ptr<AuthProvider>(std::move(*built));
}

}  // namespace

boost::asio::awaitable<ProviderResult> create_auth_provider(const config::AuthConfig& config) {
    const config::RateLimitConfig& limits = config.rate_limit;
    // Stays null when limiting is off, and that null is the switch tested after the provider is
    // built.
    std::shared_ptr<rate_limit::RateLimiter> limiter;
    if (limits.enabled)
        limiter = std::make_shared<rate_limit::RateLimiter>(limits.max_attempts, limits.window_secs,
                                                            limits.lockout_secs);

    // The switch has no default branch, so a method value outside the listed ones keeps this error
    // instead of yielding an empty provider.
    ProviderResult provider = fail(MqttError::configuration("unknown authentication method"));
    switch (config.auth_method) {
        case config::AuthMethod::ScramSha256:
            provider = co_await build_on_blocking_pool([&] { return auth_mechanisms::scram::create_scram_provider(config); });
            break;
        case config::AuthMethod::Jwt:
            provider = co_await build_on_blocking_pool([&] { return auth_mechanisms::jwt::create_jwt_provider(config); });
            break;
        case config::AuthMethod::JwtFederated: provider = co_await build_federated(config); break;
        case config::AuthMethod::None:
        // None does not mean open access by itself: with a password file set it builds the same
        // password provider as Password does.
        case config::AuthMethod::Password: provider = co_await build_file_provider(config); break;
    }
    // Has to come before the wrapping below, which dereferences the result.
    if (!provider) co_return provider;

    if (limiter) {
        QLOG_INFO(kTarget, "Authentication rate limiting enabled",
                  {{"max_attempts", std::to_string(limits.max_attempts)},
                   {"window_secs", std::to_string(limits.window_secs)},
                   {"lockout_secs", std::to_string(limits.lockout_secs)}});
        // The wrapper takes over the inner provider and presents the same interface, so limiting
        // applies to whichever method was chosen and callers need not know about it.
        co_return std::make_shared<rate_limit::RateLimitedAuthProvider>(std::move(*provider), std::move(limiter));
    }
    co_return provider;
}

}  // namespace quenlo::broker::auth_setup
