/*
 * Builds providers from small hand-made settings and checks the concrete type that comes back, the
 * INFO lines logged under the broker's target and, where the build must fail, the exact error
 * text. The fixture owns a runtime, a temporary directory and two valid files. A test fills an
 * AuthConfig, runs the coroutine to its end on that runtime and inspects the result. Tests that
 * check log lines open their capture before building, since the lines are emitted during the
 * build. The last two tests go on to authenticate through the finished provider, and the final one
 * also asks it for publish and subscribe rights.
 */
#include "broker/auth_setup/create_auth_provider.hpp"

#include <gtest/gtest.h>

#include "broker/acl/comprehensive_provider.hpp"
#include "broker/auth/providers/allow_all.hpp"
#include "broker/auth/providers/password_file_provider.hpp"
#include "broker/auth/rate_limit/rate_limited_provider.hpp"
#include "broker/auth/test_temp_dir.hpp"
#include "broker/auth_mechanisms/jwt/jwt_provider.hpp"
#include "broker/auth_mechanisms/jwt_federated/federated_provider.hpp"
#include "broker/auth_mechanisms/scram/scram_provider.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::auth_setup {

namespace {

using auth::AuthProvider;
using auth::AuthResult;
namespace providers = auth::providers;
namespace rate_limit = auth::rate_limit;
using config::AuthMethod;
// Target that server_infos filters on; lines logged under any other target are left out of the
// comparison.
constexpr std::string_view kServer = "quenlo::broker::server";
// Argon2id hash that the password "hunter2" verifies against, as the end-to-end test shows. Its
// cost parameters are very low (64 KiB, one pass, one lane), so a login costs little time.
const std::string kHunter2 = "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQxMjM0$jVsTvFOAF3e6Awe+lYmo5uMxr673JJPW+drYtoZxFWE";

// Absent leaves the setting unset, Present names a valid file of the fixture, and Missing names a
// path where no file exists, so that the read itself fails.
enum class File { Absent, Present, Missing };
// Comprehensive and AclOnly are one and the same class; they differ only in whether a password
// file stands behind it.
enum class Kind { AllowAll, Password, Comprehensive, AclOnly };

// One combination of settings and its expected outcome. The rate limiter is not part of it,
// because the table test runs each row with and without it.
struct Row {
    AuthMethod method;
    File password, acl;
    bool anonymous;
    std::optional<Kind> kind;  // none: an error
    std::string text;          // the INFO line, or the error's display text
};

// The kinds of provider, seen through the rate-limit wrapper.
std::optional<Kind> kind_of(const AuthProvider& p) {
    // Only the object's own dynamic type is examined here, so the caller takes the rate-limit
    // wrapper off first, as DecisionTable does.
    if (dynamic_cast<const providers::AllowAllAuthProvider*>(&p)) return Kind::AllowAll;
    if (dynamic_cast<const providers::PasswordFileAuthProvider*>(&p)) return Kind::Password;
    // The cast alone cannot tell password + ACL from ACL only; the presence of a password file
    // behind the inner password provider decides.
    if (auto* c = dynamic_cast<const acl::ComprehensiveAuthProvider*>(&p))
        return c->passwords().password_file() ? Kind::Comprehensive : Kind::AclOnly;
    return std::nullopt;
}

// Member order matters: passwd_ and acl_ are initialized by writing into dir_, so dir_ has to be
// declared before them.
class Chain : public ::testing::Test {
protected:
    // Turns a row into settings. Absent assigns nothing, so the default of AuthConfig stands;
    // rate_limit is also left at its default for the caller to change.
    config::AuthConfig make(const Row& r) {
        config::AuthConfig c;
        c.auth_method = r.method;
        c.allow_anonymous = r.anonymous;
        if (r.password == File::Present) c.password_file = passwd_;
        if (r.password == File::Missing) c.password_file = dir_.path() / "no-passwd";
        if (r.acl == File::Present) c.acl_file = acl_;
        if (r.acl == File::Missing) c.acl_file = dir_.path() / "no-acl";
        return c;
    }
    // The coroutine borrows the configuration, which is fine here because block_on returns only
    // once it has finished and the caller's object outlives that.
    Result<std::shared_ptr<AuthProvider>> build(const config::AuthConfig& c) {
        return rt_.block_on(create_auth_provider(c));
    }
    // Keeps the order of emission, so comparing with an expected vector checks the number and the
    // sequence of lines as well as their text.
    std::vector<std::string> server_infos(const log::Capture& cap) {
        std::vector<std::string> out;
        for (const auto& e : cap.events())
            if (e.level == log::Level::Info && e.target == kServer) out.push_back(e.message);
        return out;
    }

    runtime::Runtime rt_{2, 2};
    auth::testing::TempDir dir_;
    // One user, alice, in the form name:hash.
    std::filesystem::path passwd_ = dir_.write("passwd", "alice:" + kHunter2 + "\n");
    // Grants alice read and write below a/ and nothing else: a/b is covered, b is not.
    std::filesystem::path acl_ = dir_.write("acl", "user alice topic a/# permission rw\n");
};

// Sixteen rows, each built with and without the limiter, make 32 builds. None and Password
// alternate over the rows to show that the two methods choose by the files and the anonymous flag
// alone.
TEST_F(Chain, DecisionTable) {
    // These must be the same paths that make() sets for File::Missing, since the error text quotes
    // the path.
    const auto missing_pw = dir_.path() / "no-passwd";
    const auto missing_acl = dir_.path() / "no-acl";
    const std::string required = "Configuration error: Authentication required but no password or ACL file specified";
    const Row rows[] = {
        {AuthMethod::None, File::Absent, File::Absent, true, Kind::AllowAll, "Anonymous authentication enabled"},
        {AuthMethod::Password, File::Absent, File::Absent, true, Kind::AllowAll, "Anonymous authentication enabled"},
        {AuthMethod::None, File::Absent, File::Absent, false, {}, required},
        {AuthMethod::Password, File::Absent, File::Absent, false, {}, required},
        {AuthMethod::Password, File::Present, File::Absent, false, Kind::Password,
         "Password authentication enabled (anonymous: false)"},
        {AuthMethod::None, File::Present, File::Absent, true, Kind::Password,
         "Password authentication enabled (anonymous: true)"},
        {AuthMethod::Password, File::Present, File::Present, true, Kind::Comprehensive,
         "Comprehensive authentication enabled (password + ACL, anonymous: true)"},
        {AuthMethod::None, File::Present, File::Present, false, Kind::Comprehensive,
         "Comprehensive authentication enabled (password + ACL, anonymous: false)"},
        {AuthMethod::None, File::Absent, File::Present, false, Kind::AclOnly,
         "ACL authorization enabled (anonymous: false)"},
        {AuthMethod::Password, File::Absent, File::Present, true, Kind::AclOnly,
         "ACL authorization enabled (anonymous: true)"},
        {AuthMethod::Password, File::Missing, File::Present, true, {},
         "Configuration error: Failed to read password file " + missing_pw.string() + ": No such file or directory"},
        {AuthMethod::None, File::Present, File::Missing, true, {},
         "Configuration error: Failed to read ACL file " + missing_acl.string() + ": No such file or directory"},
        {AuthMethod::None, File::Absent, File::Missing, true, {},
         "Configuration error: Failed to read ACL file " + missing_acl.string() + ": No such file or directory"},
        // The token and challenge-response methods ignore the files (a missing one is not even read).
        {AuthMethod::ScramSha256, File::Missing, File::Missing, true, {},
         "Configuration error: SCRAM-SHA-256 authentication requires scram_file"},
        {AuthMethod::Jwt, File::Missing, File::Missing, false, {},
         "Configuration error: JWT authentication requires jwt_config"},
        {AuthMethod::JwtFederated, File::Missing, File::Absent, true, {},
         "Configuration error: Federated JWT authentication requires federated_jwt_config"},
    };
    for (const bool limited : {true, false}) {
        for (const auto& row : rows) {
            auto config = make(row);
            config.rate_limit.enabled = limited;
            // A fresh capture for each build, opened before it, keeps lines of earlier rows out of
            // the comparison.
            log::Capture cap;
            auto built = build(config);
            const std::string name = row.text + (limited ? " [limited]" : " [unlimited]");
            // A failed build must log no INFO line under the target, not even the limiter's when
            // it is enabled. The continue is needed because there is no provider to look at.
            if (!row.kind) {
                ASSERT_FALSE(built) << name;
                EXPECT_EQ(built.error().kind(), ErrorKind::Configuration) << name;
                EXPECT_EQ(built.error().to_string(), row.text) << name;
                EXPECT_TRUE(server_infos(cap).empty()) << name;
                continue;
            }
            ASSERT_TRUE(built) << name << ": " << built.error().to_string();
            // Non-owning: built keeps the provider, and with it the wrapped one, alive until the
            // end of the iteration.
            const AuthProvider* inner = built->get();
            std::vector<std::string> infos{row.text};
            // With the limiter on, the outer object must be the wrapper and its line must follow
            // the provider's. An allow-all row thus expects "Anonymous authentication enabled" and
            // then "Authentication rate limiting enabled"; without the limiter it expects the
            // first alone.
            if (limited) {
                auto* wrapper = dynamic_cast<const rate_limit::RateLimitedAuthProvider*>(inner);
                ASSERT_NE(wrapper, nullptr) << name;
                inner = wrapper->inner().get();
                infos.push_back("Authentication rate limiting enabled");
            }
            EXPECT_EQ(kind_of(*inner), row.kind) << name;
            EXPECT_EQ(server_infos(cap), infos) << name;
            // The type does not reveal whether the anonymous flag arrived, so it is read back from
            // the provider. Allow-all rows match neither cast and skip both checks.
            if (auto* p = dynamic_cast<const providers::PasswordFileAuthProvider*>(inner)) {
                EXPECT_EQ(p->allow_anonymous(), row.anonymous) << name;
            }
            if (auto* c = dynamic_cast<const acl::ComprehensiveAuthProvider*>(inner)) {
                EXPECT_EQ(c->passwords().allow_anonymous(), row.anonymous) << name;
            }
        }
    }
}

// The federated settings are present here, so the build gets past the check for them and fails on
// reading the ACL file. This method does use acl_file, unlike SCRAM and single-issuer JWT.
TEST_F(Chain, FederatedWithMissingAclFileFailsOnTheFile) {
    config::AuthConfig c;
    c.auth_method = AuthMethod::JwtFederated;
    c.federated_jwt_config = config::FederatedJwtConfig{};
    c.acl_file = dir_.path() / "no-acl";
    auto built = build(c);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "Configuration error: Failed to read ACL file " + c.acl_file->string() +
                                             ": No such file or directory");
}

// Every case carries the settings of all three methods, so auth_method alone has to pick the
// provider.
TEST_F(Chain, TokenAndChallengeMethodsBuildTheirProvidersAndIgnoreTheFiles) {
    struct Case {
        AuthMethod method;
        std::string info;
        // A plain function pointer suffices, as the lambdas below capture nothing.
        bool (*is_kind)(const AuthProvider&);
    };
    const Case cases[] = {
        {AuthMethod::ScramSha256, "SCRAM-SHA-256 authentication enabled",
         [](const AuthProvider& p) { return dynamic_cast<const auth_mechanisms::scram::ScramAuthProvider*>(&p) != nullptr; }},
        {AuthMethod::Jwt, "JWT authentication enabled",
         [](const AuthProvider& p) { return dynamic_cast<const auth_mechanisms::jwt::JwtAuthProvider*>(&p) != nullptr; }},
        {AuthMethod::JwtFederated, "Federated JWT authentication enabled",
         [](const AuthProvider& p) {
             return dynamic_cast<const auth_mechanisms::jwt_federated::FederatedJwtAuthProvider*>(&p) != nullptr;
         }},
    };
    for (const auto& c : cases) {
        config::AuthConfig cfg;
        cfg.auth_method = c.method;
        cfg.allow_anonymous = false;
        cfg.password_file = dir_.path() / "no-passwd";  // never read
        // The federated method is left out because it reads the ACL file, and a missing one would
        // end the build with an error.
        if (c.method != AuthMethod::JwtFederated) cfg.acl_file = dir_.path() / "no-acl";
        // A file holding just a comment line is enough to build the provider; no user has to
        // exist.
        cfg.scram_file = dir_.write("scram", "# nobody yet\n");
        // The secret is 40 bytes long, above the 32 bytes that HS256 requires of a key.
        cfg.jwt_config = config::JwtConfig{config::JwtAlgorithm::HS256, dir_.write("secret", std::string(40, 's')),
                                           std::nullopt, std::nullopt, 0};
        cfg.federated_jwt_config = config::FederatedJwtConfig{};
        log::Capture cap;
        auto built = build(cfg);
        ASSERT_TRUE(built) << c.info << ": " << built.error().to_string();
        // rate_limit is untouched in this test, so the cast also checks that the limiter is
        // enabled by default.
        auto* wrapper = dynamic_cast<const rate_limit::RateLimitedAuthProvider*>(built->get());
        ASSERT_NE(wrapper, nullptr);
        EXPECT_TRUE(c.is_kind(*wrapper->inner())) << c.info;
        EXPECT_EQ(server_infos(cap), (std::vector<std::string>{c.info, "Authentication rate limiting enabled"}));
    }
}

// The settings travel as fields of the event: rendered() appends them, while the message compared
// in the tests above ends at "enabled". No method or file is set, so this build also relies on the
// defaults yielding a provider.
TEST_F(Chain, RateLimitLineCarriesTheSettings) {
    config::AuthConfig c;
    c.rate_limit.max_attempts = 3;
    c.rate_limit.window_secs = 10;
    c.rate_limit.lockout_secs = 20;
    log::Capture cap;
    ASSERT_TRUE(build(c));
    const auto events = cap.events();
    // Guards the back() call below, which is undefined on an empty vector.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().rendered(), "Authentication rate limiting enabled max_attempts=3 window_secs=10 lockout_secs=20");
}

// Without a password file there is no user to match, so even alice with the right password is
// turned away, just like a client that sends no credentials.
TEST_F(Chain, AclOnlyWithoutAnonymousAdmitsNobody) {
    config::AuthConfig c;
    c.acl_file = acl_;
    c.allow_anonymous = false;
    auto built = build(c);
    ASSERT_TRUE(built);
    const auto peer = config::SocketAddress::v4({10, 0, 0, 1}, 5);
    codec::ConnectPacket with_credentials;
    with_credentials.username = "alice";
    with_credentials.password = codec::SharedBytes::copy_of(std::string_view("hunter2"));
    codec::ConnectPacket without;
    for (codec::ConnectPacket* packet : {&with_credentials, &without}) {
        auto r = rt_.block_on((*built)->authenticate(*packet, peer));
        // A refusal is a successful result that holds a refusing answer; an error here would mean
        // that the check itself had failed.
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, AuthResult::refused(codec::ReasonCode::BadUserNameOrPassword));
    }
}

// Runs a real login through the default rate limiter and the password file, then asks the ACL
// about the user it accepted.
TEST_F(Chain, PasswordAndAclWorkEndToEnd) {
    config::AuthConfig c;
    c.password_file = passwd_;
    c.acl_file = acl_;
    c.allow_anonymous = false;
    auto built = build(c);
    ASSERT_TRUE(built);
    // A reference into built, which must stay alive for the calls below.
    auto& p = **built;
    codec::ConnectPacket connect;
    connect.username = "alice";
    connect.password = codec::SharedBytes::copy_of(std::string_view("hunter2"));
    auto r = rt_.block_on(p.authenticate(connect, config::SocketAddress::v4({10, 0, 0, 1}, 5)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, AuthResult::accepted("alice"));
    // The rule a/# covers a/b but not b. Subscribing to # is refused because that filter reaches
    // topics far outside a/.
    EXPECT_TRUE(rt_.block_on(p.authorize_publish("c", "alice", "a/b")));
    EXPECT_FALSE(rt_.block_on(p.authorize_publish("c", "alice", "b")));
    EXPECT_FALSE(rt_.block_on(p.authorize_subscribe("c", "alice", "#")));
}

}  // namespace
}  // namespace quenlo::broker::auth_setup
