/*
 * Runs one provider through a whole client story: good password, wrong password, no user name,
 * then publishes and subscriptions judged by the ACL. The coroutines are driven to completion with
 * block_on, and the log lines of the publish check are verified along the way.
 */
#include "broker/acl/comprehensive_provider.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::acl {
namespace {

// "hunter2" at cheap costs, made by the argon2 tool.
const std::string kHunter2 = "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQxMjM0$jVsTvFOAF3e6Awe+lYmo5uMxr673JJPW+drYtoZxFWE";

TEST(ComprehensiveAuthProvider, PasswordsAuthenticateAndTheAclAuthorises) {
    runtime::Runtime rt(1, 1);
    auto passwords = std::make_shared<auth::providers::PasswordFileAuthProvider>(
        std::nullopt, auth::providers::PasswordMap{{"alice", kHunter2}});
    // Needed for the CONNECT without a user name further down, which is expected to be accepted.
    passwords->set_allow_anonymous(true);
    auto acl = std::make_shared<AclManager>(
        std::nullopt, parse_acl_text("user alice topic a/# permission rw\nuser anonymous topic pub/# permission read"));
    ComprehensiveAuthProvider provider(passwords, acl);

    codec::ConnectPacket c;
    c.username = "alice";
    c.password = codec::SharedBytes::copy_of(std::string_view("hunter2"));
    const auto peer = config::SocketAddress::v4({127, 0, 0, 1}, 1);
    auto ok = rt.block_on(provider.authenticate(c, peer));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, auth::AuthResult::accepted("alice"));
    c.password = codec::SharedBytes::copy_of(std::string_view("nope"));
    // A refused password is still a successful Result that carries a reason code, which is why it
    // can be dereferenced here.
    EXPECT_EQ(rt.block_on(provider.authenticate(c, peer))->reason_code, codec::ReasonCode::BadUserNameOrPassword);
    // Only the name is removed; the wrong password stays in the packet, so acceptance now rests on
    // anonymous access alone.
    c.username.reset();
    EXPECT_EQ(*rt.block_on(provider.authenticate(c, peer)), auth::AuthResult::accepted());

    // Opened after the logins, so what it is searched for comes from the authorisation calls.
    log::Capture cap;
    EXPECT_TRUE(rt.block_on(provider.authorize_publish("cid-7", "alice", "a/b")));
    EXPECT_TRUE(cap.contains(log::Level::Debug, "quenlo::broker::auth::providers",
                             "Checking publish authorization for client=cid-7, user=Some(\"alice\"), topic=a/b"));
    EXPECT_TRUE(cap.contains(log::Level::Debug, "quenlo::broker::auth::providers", "Authorization result: true"));
    // The anonymous rule on "pub/#" grants read, which covers the subscription below but not this
    // publish.
    EXPECT_FALSE(rt.block_on(provider.authorize_publish("cid-7", std::nullopt, "pub/x")));
    EXPECT_TRUE(cap.contains(log::Level::Debug, "quenlo::broker::auth::providers", "Authorization result: false"));
    EXPECT_TRUE(rt.block_on(provider.authorize_subscribe("cid-8", std::nullopt, "pub/#")));
    // Her "a/#" doesn't cover "#", which also reaches topics outside "a", so the whole filter is
    // refused.
    EXPECT_FALSE(rt.block_on(provider.authorize_subscribe("cid-8", "alice", "#")));
    EXPECT_FALSE(provider.supports_enhanced_auth());
}

}  // namespace
}  // namespace quenlo::broker::acl
