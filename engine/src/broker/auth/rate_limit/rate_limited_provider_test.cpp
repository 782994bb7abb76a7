/*
 * Drives a rate-limited provider over stand-alone inner providers and checks which logins reach
 * them. Fixture ties one runtime, a manual clock, a limiter and a scripted backend together, and
 * its attempt() runs a single CONNECT to its end. A second backend holds its calls open, so that
 * many logins overlap. The tests compare inner call counts with reason codes, because a refusal by
 * the limiter must leave those counts untouched.
 */
#include "broker/auth/rate_limit/rate_limited_provider.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"

namespace quenlo::broker::auth::rate_limit {
namespace {

using codec::ReasonCode;
using namespace std::chrono_literals;

// An inner provider that answers plain CONNECTs as scripted and counts calls.
class ScriptedProvider final : public AuthProvider {
public:
    // Returned for each plain CONNECT until a test replaces it, so one assignment turns the
    // backend from refusing to accepting or failing.
    Result<AuthResult> next = AuthResult::refused(ReasonCode::BadUserNameOrPassword);
    int authenticate_calls = 0;
    int enhanced_calls = 0;
    std::string last_cleanup;

    boost::asio::awaitable<Result<AuthResult>> authenticate(const codec::ConnectPacket&,
                                                            const config::SocketAddress&) override {
        ++authenticate_calls;
        co_return next;
    }
    boost::asio::awaitable<bool> authorize_publish(std::string_view, std::optional<std::string_view> user,
                                                   std::string_view topic) override {
        // The answer depends on both user and topic, so a test can tell forwarded arguments from a
        // constant reply.
        co_return user == "alice" && topic == "a";
    }
    boost::asio::awaitable<bool> authorize_subscribe(std::string_view, std::optional<std::string_view>,
                                                     std::string_view filter) override {
        co_return filter == "f";
    }
    bool supports_enhanced_auth() const override { return true; }
    boost::asio::awaitable<Result<EnhancedAuthResult>> authenticate_enhanced(std::string_view method, AuthData,
                                                                             std::string_view) override {
        ++enhanced_calls;
        co_return EnhancedAuthResult{EnhancedAuthStatus::Success, ReasonCode::Success, std::string(method),
                                     std::nullopt, std::nullopt, "tok-user"};
    }
    boost::asio::awaitable<void> cleanup_session(std::string_view user) override {
        // Copied into a string, because the view is valid only as long as the caller's text.
        last_cleanup = user;
        co_return;
    }
};

// Without a user the login has only its address as a key. The password can be constant because the
// inner providers here ignore the packet.
codec::ConnectPacket connect(std::optional<std::string> user) {
    codec::ConnectPacket c;
    c.username = std::move(user);
    c.password = codec::SharedBytes::copy_of(std::string_view("pw"));
    return c;
}

// The limiter keeps a reference to the clock, so the clock must stay declared before it: members
// are built in this order and destroyed in reverse.
struct Fixture {
    runtime::Runtime rt{1, 1};
    time::ManualClock clock;
    std::shared_ptr<ScriptedProvider> inner = std::make_shared<ScriptedProvider>();
    // Five failures within 60 s lock a key until 300 s after the first; the clock steps in the
    // tests depend on these numbers.
    std::shared_ptr<RateLimiter> limiter = std::make_shared<RateLimiter>(5, 60, 300, clock);
    RateLimitedAuthProvider provider{inner, limiter};

    Result<AuthResult> attempt(const config::SocketAddress& peer, std::optional<std::string> user) {
        // Held in a local because authenticate() takes the packet by reference; it has to live
        // until block_on has finished the coroutine.
        const auto packet = connect(std::move(user));
        return rt.block_on(provider.authenticate(packet, peer));
    }
};

const auto kAddr = config::SocketAddress::v4({192, 0, 2, 7}, 40000);
const auto kSameIpOtherPort = config::SocketAddress::v4({192, 0, 2, 7}, 40001);
const auto kMapped = config::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, 40000);

TEST(RateLimitedAuthProvider, LocksOutAfterFailuresWithoutAskingTheInnerProvider) {
    Fixture f;
    for (int i = 0; i < 5; ++i) {
        auto r = f.attempt(kAddr, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->reason_code, ReasonCode::BadUserNameOrPassword) << i;  // the inner answer, unchanged
    }
    // The fifth attempt still found a count of 4 and went ahead; the sixth will find 5.
    EXPECT_EQ(f.inner->authenticate_calls, 5);

    // The port is not part of the key; an IPv4-mapped IPv6 address is another key.
    auto locked = f.attempt(kSameIpOtherPort, std::nullopt);
    ASSERT_TRUE(locked);
    EXPECT_EQ(*locked, AuthResult::refused(ReasonCode::ConnectionRateExceeded));
    EXPECT_EQ(f.inner->authenticate_calls, 5);
    // From here the backend would accept anyone, so a later refusal can come only from the
    // limiter.
    f.inner->next = AuthResult::accepted("alice");
    EXPECT_TRUE(f.attempt(kMapped, "alice")->authenticated);

    // All failures happened at 0 s, so the lockout ends at 300 s: refused at 299 s, and one second
    // later the record has expired and the inner answer comes through.
    f.clock.advance(299s);
    EXPECT_EQ(f.attempt(kAddr, std::nullopt)->reason_code, ReasonCode::ConnectionRateExceeded);
    f.clock.advance(1s);
    EXPECT_EQ(*f.attempt(kAddr, std::nullopt), AuthResult::accepted("alice"));
}

// Wrong passwords whose verifications all run at once: the inner provider
// holds every one until all attempts have started.
class GatedProvider final : public AuthProvider {
public:
    runtime::ShutdownSignal open;
    int calls = 0;

    boost::asio::awaitable<Result<AuthResult>> authenticate(const codec::ConnectPacket&,
                                                            const config::SocketAddress&) override {
        // Counted before the wait, so logins that are still being held are included.
        ++calls;
        co_await open.wait();
        co_return AuthResult::refused(ReasonCode::BadUserNameOrPassword);
    }
    boost::asio::awaitable<bool> authorize_publish(std::string_view, std::optional<std::string_view>,
                                                   std::string_view) override {
        co_return true;
    }
    boost::asio::awaitable<bool> authorize_subscribe(std::string_view, std::optional<std::string_view>,
                                                     std::string_view) override {
        co_return true;
    }
};

// Every second login names alice, yet the address key does the refusing: each of her attempts also
// counts for the address, so her count cannot run ahead of it. Exactly five get through, whatever
// order the coroutines run in.
TEST(RateLimitedAuthProvider, ParallelAttemptsCannotPassTheLimit) {
    runtime::Runtime rt{1, 1};
    time::ManualClock clock;
    auto inner = std::make_shared<GatedProvider>();
    RateLimitedAuthProvider provider{inner, std::make_shared<RateLimiter>(5, 60, 300, clock)};
    constexpr int kAttempts = 50;
    std::map<ReasonCode, int> answers;
    int started = 0;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < kAttempts; ++i) {
            // The detached coroutines use the test's locals by reference, so the outer coroutine
            // must not end before all have answered. The index is captured by copy because the
            // loop moves on.
            boost::asio::co_spawn(
                executor,
                [&, i]() -> boost::asio::awaitable<void> {
                    const auto packet = connect(i % 2 ? std::optional<std::string>("alice") : std::nullopt);
                    ++started;
                    auto r = co_await provider.authenticate(packet, kAddr);
                    ++answers[r->reason_code];
                },
                boost::asio::detached);
        }
        while (started < kAttempts) co_await boost::asio::post(executor, boost::asio::use_awaitable);
        // Until this trigger no admitted login can finish, so the limiter has decided without the
        // help of any result.
        inner->open.trigger();
        int done = 0;
        while (done < kAttempts) {
            // Suspending gives the other coroutines a turn on the executor; a plain loop would
            // keep it busy while waiting for them.
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
            // Summed afresh on each turn, because the map already holds running totals.
            done = 0;
            for (const auto& [code, n] : answers) done += n;
        }
    }());
    EXPECT_EQ(inner->calls, 5);
    EXPECT_EQ(answers[ReasonCode::BadUserNameOrPassword], 5);
    EXPECT_EQ(answers[ReasonCode::ConnectionRateExceeded], kAttempts - 5);
}

// Ten errors are twice the limit. If they stayed counted, the sixth attempt would yield a refusal
// instead of the backend's error.
TEST(RateLimitedAuthProvider, InnerErrorsPassUnchangedAndAreNotCounted) {
    Fixture f;
    f.inner->next = fail(MqttError::io("backend down"));
    for (int i = 0; i < 10; ++i) {
        auto r = f.attempt(kAddr, "alice");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), MqttError::io("backend down"));
    }
    // Both tables are empty again, because taking back a key's only counted attempt removes its
    // record.
    EXPECT_EQ(f.limiter->ip_entries() + f.limiter->user_entries(), 0u);
}

TEST(RateLimitedAuthProvider, EverythingButPlainConnectPassesThrough) {
    Fixture f;
    // Locks the address and alice together, so the calls below would fail if either key were
    // consulted for them.
    for (int i = 0; i < 5; ++i) (void)f.attempt(kAddr, "alice");
    ASSERT_EQ(f.attempt(kAddr, "alice")->reason_code, ReasonCode::ConnectionRateExceeded);

    EXPECT_TRUE(f.provider.supports_enhanced_auth());
    auto e = f.rt.block_on(f.provider.authenticate_enhanced("JWT", std::nullopt, "c"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, EnhancedAuthStatus::Success);
    EXPECT_EQ(e->user_id, "tok-user");
    EXPECT_EQ(f.inner->enhanced_calls, 1);
    auto re = f.rt.block_on(f.provider.reauthenticate("JWT", std::nullopt, "c", "alice"));
    ASSERT_TRUE(re);  // the inner provider's default
    EXPECT_EQ(*re, EnhancedAuthResult::bad_method("JWT"));
    EXPECT_TRUE(f.rt.block_on(f.provider.authorize_publish("c", "alice", "a")));
    EXPECT_FALSE(f.rt.block_on(f.provider.authorize_publish("c", "alice", "b")));
    EXPECT_TRUE(f.rt.block_on(f.provider.authorize_subscribe("c", std::nullopt, "f")));
    f.rt.block_on(f.provider.cleanup_session("alice"));
    EXPECT_EQ(f.inner->last_cleanup, "alice");
}

}  // namespace
}  // namespace quenlo::broker::auth::rate_limit
