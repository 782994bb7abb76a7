/*
 * Tests the password file provider and the allow-all provider through their public calls, driving
 * the coroutines with block_on. A table covers the login decisions together with the log line
 * expected of them; separate tests cover an unreadable stored hash, the thread on which
 * verification runs, and loading from disk. Where a log capture is used, it is opened just before
 * the call under test, so that the events it holds belong to that call.
 */
#include "broker/auth/providers/password_file_provider.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <mutex>

#include "broker/auth/providers/allow_all.hpp"
#include "broker/auth/providers/log_target.hpp"
#include "broker/auth/providers/password_hash.hpp"
#include "broker/auth/test_temp_dir.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::auth::providers {
namespace {

using codec::ReasonCode;

// Cheap costs (64 KiB, one pass) keep the table fast; made by the argon2 tool.
const std::string kHunter2 = "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQxMjM0$jVsTvFOAF3e6Awe+lYmo5uMxr673JJPW+drYtoZxFWE";
// The hash of "p\uFFFDss", what the bytes "p\xFFss" turn into.
const std::string kReplaced = "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQxMjM0$qak3/Rx4/y5ZqV13nhih2vOLZ51bZzrOlwsp5rIH//o";

// An absent password leaves the field unset, which is not the same as an empty one: unset takes
// the anonymous branch, while "" goes on to verification and fails there.
codec::ConnectPacket connect(std::optional<std::string> user, std::optional<std::string> password) {
    codec::ConnectPacket c;
    c.client_id = "client-1";
    c.username = std::move(user);
    if (password) c.password = codec::SharedBytes::copy_of(std::string_view(*password));
    return c;
}

const config::SocketAddress kPeer = config::SocketAddress::v4({127, 0, 0, 1}, 50000);

TEST(PasswordFileAuthProvider, ConnectDecisions) {
    const PasswordMap users{{"alice", kHunter2}, {"bytes", kReplaced}, {"frank", ""}};
    struct Case {
        const char* name;
        std::optional<std::string> user, password;
        bool anonymous;
        AuthResult expected;
        log::Level level;
        std::string message;  // the one event expected; empty: none
    };
    // Shared by all refusals in the table: an unknown user and a wrong password give the same
    // result and differ in the log alone.
    const auto bad = AuthResult::refused(ReasonCode::BadUserNameOrPassword);
    const Case cases[] = {
        {"no user name, anonymous allowed", {}, {}, true, AuthResult::accepted(), log::Level::Debug,
         "Anonymous connection allowed"},
        {"no user name, anonymous refused", {}, {}, false, bad, log::Level::Debug, ""},
        {"user name without password, anonymous allowed: no identity", "alice", {}, true, AuthResult::accepted(),
         log::Level::Debug, "Anonymous connection allowed (username without password)"},
        {"user name without password, anonymous refused", "alice", {}, false, bad, log::Level::Debug, ""},
        {"right password", "alice", "hunter2", false, AuthResult::accepted("alice"), log::Level::Debug,
         "Authentication successful for user: alice"},
        {"right password also with anonymous allowed", "alice", "hunter2", true, AuthResult::accepted("alice"),
         log::Level::Debug, "Authentication successful for user: alice"},
        {"wrong password", "alice", "hunter3", true, bad, log::Level::Warn,
         "Authentication failed for user: alice (wrong password)"},
        {"empty password", "alice", "", true, bad, log::Level::Warn,
         "Authentication failed for user: alice (wrong password)"},
        {"user names are case-sensitive", "Alice", "hunter2", true, bad, log::Level::Warn,
         "Authentication failed for user: Alice (user not found)"},
        {"invalid UTF-8 is compared after replacement", "bytes", "p\xFFss", false, AuthResult::accepted("bytes"),
         log::Level::Debug, "Authentication successful for user: bytes"},
    };
    runtime::Runtime rt(2, 2);
    for (const auto& c : cases) {
        // A new provider for each case keeps the anonymous flag of one from reaching the next;
        // users is copied, since the constructor takes the map by value.
        PasswordFileAuthProvider provider(std::nullopt, users);
        provider.set_allow_anonymous(c.anonymous);
        const auto packet = connect(c.user, c.password);
        log::Capture cap;
        auto r = rt.block_on(provider.authenticate(packet, kPeer));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.expected) << c.name;
        const auto events = cap.events();
        if (c.message.empty()) {
            EXPECT_TRUE(events.empty()) << c.name;
        } else {
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0].level, c.level) << c.name;
            EXPECT_EQ(events[0].target, kTarget) << c.name;
            EXPECT_EQ(events[0].message, c.message) << c.name;
        }
        // An empty password is left out because an empty string is found in any text.
        if (c.password && !c.password->empty()) {
            EXPECT_FALSE(cap.any_contains(*c.password)) << c.name;
        }
        // A piece of the stored hash of alice: neither the password nor the hash may reach the
        // log.
        EXPECT_FALSE(cap.any_contains("jVsTvFOAF3e6")) << c.name;
        // Authorisation is not this provider's business.
        EXPECT_TRUE(rt.block_on(provider.authorize_publish("client-1", std::nullopt, "any/topic")));
        EXPECT_TRUE(rt.block_on(provider.authorize_subscribe("client-1", "alice", "#")));
    }
}

// With an empty hash the check yields false and not an error, so the client gets an ordinary
// refusal; the parse error shows up as an extra event.
TEST(PasswordFileAuthProvider, UnreadableStoredHashIsReportedThenRefused) {
    runtime::Runtime rt(1, 1);
    PasswordFileAuthProvider provider(std::nullopt, {{"frank", ""}});
    log::Capture cap;
    // The packet is a temporary that lives to the end of this statement, and block_on finishes the
    // login within it.
    auto r = rt.block_on(provider.authenticate(connect("frank", "anything"), kPeer));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, AuthResult::refused(ReasonCode::BadUserNameOrPassword));
    const auto events = cap.events();
    // The cause comes first, then the provider's own warning, which is worded as for a wrong
    // password.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_TRUE(events[0].message.starts_with("Failed to parse password hash: "));
    EXPECT_EQ(events[1].message, "Authentication failed for user: frank (wrong password)");
}

// Records the order in which the tasks reach their notes. The mutex covers notes from different
// threads; the test reads seen without it once both tasks have been joined.
struct Order {
    std::mutex m;
    std::vector<std::string> seen;
    void note(std::string what) {
        std::lock_guard lock(m);
        seen.push_back(std::move(what));
    }
};

// Coroutine parameters are copied into the frame, unlike lambda captures.
boost::asio::awaitable<void> login(PasswordFileAuthProvider* provider, const codec::ConnectPacket* packet,
                                   Order* order) {
    auto r = co_await provider->authenticate(*packet, kPeer);
    // An error result and a refusal both give "login failed", so either one breaks the comparison
    // at the end of the test.
    order->note(r && r->authenticated ? "login" : "login failed");
}

boost::asio::awaitable<void> other(Order* order) {
    order->note("other");
    co_return;
}

boost::asio::awaitable<void> login_beside_other(PasswordFileAuthProvider* provider, const codec::ConnectPacket* packet,
                                                Order* order) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The login is started first, so that a verification blocking the worker would put it ahead of
    // the other task.
    auto a = runtime::spawn(ex, login(provider, packet, order));
    auto b = runtime::spawn(ex, other(order));
    co_await b.join();
    // Both joins are needed: the tasks hold bare pointers to objects in the test body, which must
    // not go away before they end.
    co_await a.join();
}

TEST(PasswordFileAuthProvider, VerificationLeavesTheIoThreadFree) {
    // One worker thread: were the Argon2 work done on it, the second task could
    // only run after the login had finished.
    runtime::Runtime rt(1, 2);
    auto hash = hash_password("s3cret");  // full costs: tens of milliseconds
    ASSERT_TRUE(hash);
    PasswordFileAuthProvider provider(std::nullopt, {{"alice", *hash}});
    const auto packet = connect("alice", "s3cret");
    Order order;
    rt.block_on(login_beside_other(&provider, &packet, &order));
    // The login suspends at the blocking pool before it has noted anything, the worker runs the
    // other task, and the login notes itself on resuming.
    EXPECT_EQ(order.seen, (std::vector<std::string>{"other", "login"}));
}

TEST(PasswordFileAuthProvider, LoadCountsUsersOnceAndReportsUnreadableFiles) {
    testing::TempDir dir;
    // Three lines, two users: the second alice replaces the first, and bob counts although $x is
    // no usable hash, since loading does not check hashes.
    const auto file = dir.write("passwd", "alice:" + kHunter2 + "\nalice:" + kHunter2 + "\nbob:$x\n");
    log::Capture cap;
    auto p = load_password_file(file);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->user_count(), 2u);
    EXPECT_FALSE((*p)->allow_anonymous());
    EXPECT_EQ((*p)->password_file(), file);
    EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, "Loaded 2 users from password file: " + file.string()));

    const auto missing = dir.path() / "nope";
    // The byte E9 opens a three-byte UTF-8 sequence, and the colon after it cannot continue one.
    const auto latin1 = dir.write("latin1", "caf\xE9:$x\n");
    struct Case {
        std::filesystem::path path;
        std::string reason;
    };
    for (const Case& c : {Case{missing, "No such file or directory"},
                          Case{latin1, "stream did not contain valid UTF-8"}}) {
        auto r = load_password_file(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "Configuration error: Failed to read password file " + c.path.string() + ": " + c.reason);
    }
}

TEST(AllowAllAuthProvider, AcceptsEveryoneWithoutIdentityAndKeepsTheDefaults) {
    runtime::Runtime rt(1, 1);
    AllowAllAuthProvider provider;
    auto r = rt.block_on(provider.authenticate(connect("alice", "pw"), kPeer));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, AuthResult::accepted());
    // Goes through the inherited authorize_publish, which finds the answer in
    // authorize_publish_now.
    EXPECT_TRUE(rt.block_on(provider.authorize_publish("c", "alice", "$SYS/x")));
    EXPECT_TRUE(rt.block_on(provider.authorize_subscribe("c", std::nullopt, "#")));
    EXPECT_FALSE(provider.supports_enhanced_auth());
    const std::vector<std::uint8_t> data{1, 2, 3};
    // One value serves both calls below, as the two inherited defaults build the same refusal.
    const auto expected = EnhancedAuthResult{EnhancedAuthStatus::Failed, ReasonCode::BadAuthenticationMethod,
                                             "SCRAM-SHA-256", std::nullopt, std::nullopt, std::nullopt};
    auto e = rt.block_on(provider.authenticate_enhanced("SCRAM-SHA-256", std::span<const std::uint8_t>(data), "c"));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, expected);
    for (std::optional<std::string_view> user : {std::optional<std::string_view>{}, std::optional<std::string_view>{"bob"}}) {
        auto re = rt.block_on(provider.reauthenticate("SCRAM-SHA-256", std::nullopt, "c", user));
        ASSERT_TRUE(re);
        EXPECT_EQ(*re, expected);
    }
    rt.block_on(provider.cleanup_session("bob"));
}

}  // namespace
}  // namespace quenlo::broker::auth::providers
