// Enhanced authentication on a real connection task over in-memory streams: a
// small client speaks AUTH with the challenge-response provider, and the
// connection stays out of the broker's tables until the exchange succeeds.

#include "broker/client_handler/client_handler.hpp"

#include <gtest/gtest.h>

#include "broker/auth/rate_limit/rate_limited_provider.hpp"
#include "broker/auth_mechanisms/jwt/jwt_provider.hpp"
#include "broker/auth_mechanisms/jwt/testing/token_builder.hpp"
#include "broker/auth_mechanisms/scram/scram_provider.hpp"
#include "broker/auth_mechanisms/scram/testing/scram_client.hpp"
#include "broker/client_handler/handler_test_support.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using test::make_publish;
using test::make_subscribe;
using test::TestBroker;
using test::TestClient;
using auth_mechanisms::scram::testing::ScramClient;
using codec::PropertyId;
using codec::QoS;
using codec::ReasonCode;

constexpr std::string_view kScram = "SCRAM-SHA-256";

// Zero returns the bare provider, so a test without a limit cannot be locked out by its own
// failures. Any other value wraps the provider in a limiter with that many attempts. Two users
// exist so that a re-authentication can change the identity.
std::shared_ptr<auth::AuthProvider> scram_provider(std::uint32_t max_attempts = 0) {
    auto scram = std::make_shared<auth_mechanisms::scram::ScramAuthProvider>(auth_mechanisms::scram::CredentialMap{
        {"alice", auth_mechanisms::scram::testing::derive_credential("secret", {'s', '1'}, 4096)},
        {"bob", auth_mechanisms::scram::testing::derive_credential("hunter2", {'s', '2'}, 4096)},
    });
    if (max_attempts == 0) return scram;
    return std::make_shared<auth::rate_limit::RateLimitedAuthProvider>(
        scram, std::make_shared<auth::rate_limit::RateLimiter>(max_attempts, 60, 300));
}

// Missing data reads as an empty string. Callers pass the result to the SCRAM client, whose checks
// then fail.
std::string data_of(const codec::Properties& p) {
    auto d = p.binary(PropertyId::AuthenticationData);
    return d ? std::string(d->view()) : std::string();
}

// Both properties are added in every case, even for empty data. The method can be overridden to
// provoke a mismatch or to send a token.
codec::AuthPacket auth_packet(ReasonCode code, std::string_view data, std::string_view method = kScram) {
    codec::AuthPacket a;
    a.reason_code = code;
    (void)a.properties.add_string(PropertyId::AuthenticationMethod, method);
    (void)a.properties.add_binary(PropertyId::AuthenticationData, codec::SharedBytes::copy_of(data));
    return a;
}

// Level 5 is needed because authentication methods and AUTH packets exist only from MQTT 5.0 on.
// No user name is set, as the user is named inside the client-first message.
codec::ConnectPacket scram_connect(std::string client_id, const ScramClient& client) {
    codec::ConnectPacket c;
    c.protocol_level = 5;
    c.client_id = std::move(client_id);
    c.keep_alive = 60;
    (void)c.properties.add_string(PropertyId::AuthenticationMethod, kScram);
    (void)c.properties.add_binary(PropertyId::AuthenticationData, codec::SharedBytes::copy_of(client.client_first()));
    return c;
}

// CONNECT and the challenge: returns the server-first message.
std::string start(TestClient& c, ScramClient& client, std::string client_id,
                  std::function<void(codec::ConnectPacket&)> tune = {}) {
    // `tune` runs after the SCRAM properties are in place and before the packet is sent, so a test
    // can add limits of its own to the CONNECT.
    auto connect = scram_connect(std::move(client_id), client);
    // An empty std::function would throw when called, so the default must be skipped.
    if (tune) tune(connect);
    c.send(connect);
    auto challenge = c.expect_a<codec::AuthPacket>();
    EXPECT_EQ(challenge.reason_code, ReasonCode::ContinueAuthentication);
    return data_of(challenge.properties);
}

// Completes a whole login and returns the live client. The nonce is derived from the client
// identifier, so two clients with different identifiers use different ones.
std::unique_ptr<TestClient> scram_connected(TestBroker& broker, std::string client_id, std::string user,
                                            std::string password, std::function<void(codec::ConnectPacket&)> tune = {}) {
    auto c = broker.open();
    ScramClient client(std::move(user), std::move(password), "n-" + client_id);
    const std::string server_first = start(*c, client, client_id, std::move(tune));
    c->send(auth_packet(ReasonCode::ContinueAuthentication, client.client_final(server_first)));
    auto ack = c->expect_a<codec::ConnackPacket>();
    // Throws instead of asserting, because gtest's ASSERT macros need a function that returns
    // void. The exception fails the test before it works with a client that is not connected.
    if (ack.reason_code != ReasonCode::Success) throw std::runtime_error("CONNACK refused");
    if (!client.server_final_ok(data_of(ack.properties))) throw std::runtime_error("server proof missing");
    return c;
}

TEST(EnhancedAuthOnTheWire, ScramConnectGetsTheFullConnackAndTheServerProof) {
    TestBroker broker;
    broker.ctx.auth = scram_provider();
    auto c = broker.open();
    ScramClient client("alice", "secret", "abc");
    const std::string server_first = start(*c, client, "dev-1");
    // The server's message repeats the client's nonce "abc" and appends its own part, so only the
    // beginning can be compared.
    EXPECT_TRUE(server_first.starts_with("r=abc")) << server_first;

    c->send(auth_packet(ReasonCode::ContinueAuthentication, client.client_final(server_first)));
    auto ack = c->expect_a<codec::ConnackPacket>();
    EXPECT_EQ(ack.reason_code, ReasonCode::Success);
    EXPECT_EQ(ack.properties.string(PropertyId::AuthenticationMethod)->view(), kScram);
    // The client checks the server's signature, which shows that the provider's last message
    // travelled in the CONNACK and not in a separate AUTH.
    EXPECT_TRUE(client.server_final_ok(data_of(ack.properties)));
    // The same CONNACK properties as a plain login.
    for (auto id : {PropertyId::TopicAliasMaximum, PropertyId::RetainAvailable, PropertyId::MaximumPacketSize,
                    PropertyId::WildcardSubscriptionAvailable, PropertyId::SharedSubscriptionAvailable})
        EXPECT_TRUE(ack.properties.contains(id)) << static_cast<int>(id);

    // The ping shows that the normal packet loop took over after the exchange.
    c->send(codec::PingreqPacket{});
    EXPECT_TRUE(std::holds_alternative<codec::PingrespPacket>(c->expect()));
}

// Takes a connection up to the challenge, lets the client do one wrong thing and checks three
// sides of the result: what the client reads, the error the task ends with, and that the
// connection was not counted.
TEST(EnhancedAuthOnTheWire, FailuresDuringTheExchange) {
    struct Case {
        std::string name;
        std::function<void(TestClient&, ScramClient&, const std::string& server_first)> act;
        // Empty if the client gets nothing before the close, as when it left by itself.
        std::optional<codec::Packet> answer;  // what the client reads before the close
        std::string error;
    };
    const Case cases[] = {
        {"wrong password",
         [](TestClient& c, ScramClient&, const std::string& sf) {
             // A second client with the same nonce but another password: the nonce still fits the
             // challenge, so the proof is the one thing that is wrong.
             c.send(auth_packet(ReasonCode::ContinueAuthentication, ScramClient("alice", "nope", "abc").client_final(sf)));
         },
         [] {
             // Built in a lambda called on the spot, because the reason string has to be added to
             // the packet after it is made.
             codec::ConnackPacket a{false, ReasonCode::NotAuthorized, {}};
             (void)a.properties.add_string(PropertyId::ReasonString, "Authentication failed");
             return codec::Packet(a);
         }(),
         "Authentication failed"},
        {"anything but AUTH before the CONNACK",
         [](TestClient& c, ScramClient&, const std::string&) { c.send(make_publish("t", QoS::AtMostOnce)); },
         codec::Packet(codec::DisconnectPacket{ReasonCode::ProtocolError, {}}),
         "Protocol error: Unexpected PUBLISH packet during authentication"},
        {"another method",
         [](TestClient& c, ScramClient& client, const std::string& sf) {
             // The proof is right and only the method differs. The expected error is the mismatch,
             // not a failed login, so the method is what decides.
             c.send(auth_packet(ReasonCode::ContinueAuthentication, client.client_final(sf), "JWT"));
         },
         codec::Packet(codec::DisconnectPacket{ReasonCode::BadAuthenticationMethod, {}}),
         "Protocol error: Authentication method mismatch"},
        {"client gives up", [](TestClient& c, ScramClient&, const std::string&) { c.send(codec::DisconnectPacket{}); },
         std::nullopt, "Client closed connection"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new broker for every case, so that index 0 is this connection and the counter starts
        // from zero.
        TestBroker broker;
        broker.ctx.auth = scram_provider();
        auto c = broker.open();
        ScramClient client("alice", "secret", "abc");
        const std::string server_first = start(*c, client, "dev-1");
        tc.act(*c, client, server_first);
        if (tc.answer) {
            EXPECT_EQ(c->expect(), *tc.answer);
        }
        EXPECT_TRUE(c->closed());
        // The outer check asks whether the connection task has ended, the inner one whether it
        // ended with an error. Even a client that leaves by itself is reported as an error here.
        auto end = broker.result(0);
        ASSERT_TRUE(end);
        ASSERT_FALSE(*end);
        EXPECT_EQ(end->error().to_string(), tc.error);
        EXPECT_EQ(broker.ctx.stats->clients_total.load(), 0u) << "never counted as connected";
    }
}

// Claiming a client identifier must not be enough to push out its owner. The takeover may happen
// once the second connection has proved itself, not when its CONNECT arrives.
TEST(EnhancedAuthOnTheWire, ATakeOverWaitsForTheExchangeToSucceed) {
    TestBroker broker;
    broker.ctx.auth = scram_provider();
    auto live = scram_connected(broker, "dev-1", "alice", "secret");

    // A second connection of the same user claims the identifier but is still
    // proving itself (another user would be refused: the session is alice's).
    auto claimant = broker.open();
    ScramClient client("alice", "secret", "xyz");
    const std::string server_first = start(*claimant, client, "dev-1");
    // The claimant holds its challenge at this point. An answered ping proves that the first
    // connection still runs.
    live->send(codec::PingreqPacket{});
    EXPECT_TRUE(std::holds_alternative<codec::PingrespPacket>(live->expect())) << "not taken over yet";

    // The correct proof is the turning point: the claimant gets its CONNACK and the first
    // connection is closed.
    claimant->send(auth_packet(ReasonCode::ContinueAuthentication, client.client_final(server_first)));
    EXPECT_EQ(claimant->expect_a<codec::ConnackPacket>().reason_code, ReasonCode::Success);
    EXPECT_TRUE(live->closed());
}

// A limit given in the CONNECT has to survive the exchange that lies between the CONNECT and its
// CONNACK. Receive Maximum 1 allows one unacknowledged QoS 1 delivery at a time, which makes the
// limit easy to see.
TEST(EnhancedAuthOnTheWire, TheClientsLimitsApplyAfterAnExchange) {
    TestBroker broker;
    broker.ctx.auth = scram_provider();
    auto c = scram_connected(broker, "dev-1", "alice", "secret",
                             [](auto& connect) { (void)connect.properties.add_integer(PropertyId::ReceiveMaximum, 1); });
    c->send(make_subscribe(1, "t", QoS::AtLeastOnce));
    c->expect_a<codec::SubackPacket>();
    // The client subscribes to the topic it publishes on, so each publish brings a PUBACK for
    // itself and a delivery that counts against the limit.
    c->send(make_publish("t", QoS::AtLeastOnce, 10, "one"));
    c->send(make_publish("t", QoS::AtLeastOnce, 11, "two"));
    // Two PUBACKs for our publishes, but only one delivery until it is acknowledged.
    int deliveries = 0;
    std::optional<std::uint16_t> first_id;
    // Reads until nothing has arrived for 300 ms. PUBACKs are passed over, and the inner assertion
    // stops the test if the connection ends while it reads.
    while (auto p = c->receive(300ms)) {
        ASSERT_TRUE(*p);
        if (auto* pub = std::get_if<codec::PublishPacket>(&**p)) {
            ++deliveries;
            // Keeps the identifier the broker gave to the delivery. The acknowledgement must name
            // this one, not the 10 or 11 of the client's own publishes.
            if (!first_id) first_id = pub->packet_id;
        }
    }
    EXPECT_EQ(deliveries, 1);
    // Acknowledging "one" frees the single slot, and the broker may then send the "two" it held
    // back.
    c->send(codec::PubackPacket{*first_id, ReasonCode::Success, {}});
    EXPECT_EQ(c->expect_a<codec::PublishPacket>().payload.view(), "two");
}

// Logs in as alice and re-authenticates as bob on the same connection. The sender property on a
// later message tells which identity the broker uses.
TEST(EnhancedAuthOnTheWire, ReauthenticationReplacesTheIdentity) {
    TestBroker broker;
    broker.ctx.auth = scram_provider();
    auto c = scram_connected(broker, "dev-1", "alice", "secret");
    // QoS 0 keeps acknowledgements out of the stream, so each later expect reads the packet it is
    // meant for.
    c->send(make_subscribe(1, "t", QoS::AtMostOnce));
    c->expect_a<codec::SubackPacket>();

    ScramClient bob("bob", "hunter2", "re");
    // The AUTH 0x19 starts a full exchange of its own, with a new challenge and proof. The earlier
    // login does not shorten it.
    c->send(auth_packet(ReasonCode::ReAuthenticate, bob.client_first()));
    auto challenge = c->expect_a<codec::AuthPacket>();
    ASSERT_EQ(challenge.reason_code, ReasonCode::ContinueAuthentication);
    c->send(auth_packet(ReasonCode::ContinueAuthentication, bob.client_final(data_of(challenge.properties))));
    auto success = c->expect_a<codec::AuthPacket>();
    EXPECT_EQ(success.reason_code, ReasonCode::Success);
    // On a live connection the server's proof comes in the AUTH 0x00, as there is no second
    // CONNACK.
    EXPECT_TRUE(bob.server_final_ok(data_of(success.properties)));

    c->send(make_publish("t", QoS::AtMostOnce));
    auto delivered = c->expect_a<codec::PublishPacket>();
    EXPECT_EQ(delivered.properties.first_user_property("x-mqtt-sender")->view(), "bob");

    // A failed re-authentication ends the connection with the provider's code.
    c->send(auth_packet(ReasonCode::ReAuthenticate, "n,,n=mallory,r=x"));
    // The name is not among the provider's users, and the client-first message alone is enough for
    // the refusal. Comparing the whole packet also shows that no reason string is sent.
    EXPECT_EQ(c->expect(), codec::Packet(codec::DisconnectPacket{ReasonCode::NotAuthorized, {}}));
    EXPECT_TRUE(c->closed());
}

TEST(EnhancedAuthOnTheWire, PlainLoginCannotReauthenticate) {
    TestBroker broker;  // its provider takes plain logins
    // This CONNECT has no authentication method, so its exchange stays in stage None.
    auto c = broker.connected("plain");
    c->send(auth_packet(ReasonCode::ReAuthenticate, "n,,n=alice,r=x"));
    EXPECT_TRUE(c->closed());
    auto end = broker.result(0);
    ASSERT_TRUE(end && !*end);
    // The error is about the missing exchange, not about the data: the stage rule ends the
    // connection before the provider is asked.
    EXPECT_EQ(end->error().to_string(), "Protocol error: Cannot re-authenticate before initial auth completes");
}

// Checks that the limit works through the real connection path, where the gate counts an exchange
// as it starts and a refused CONNECT adds nothing more.
TEST(EnhancedAuthOnTheWire, FailedExchangesLockTheClientOut) {
    TestBroker broker;
    broker.ctx.auth = scram_provider(2);
    // With a limit of two, both attempts still get a challenge and are refused for their proof.
    // Together they use up the limit, so the third connection is turned away by the gate.
    for (int i = 0; i < 2; ++i) {
        auto c = broker.open();
        ScramClient client("alice", "wrong", "n");
        const std::string sf = start(*c, client, "dev-1");
        c->send(auth_packet(ReasonCode::ContinueAuthentication, client.client_final(sf)));
        EXPECT_EQ(c->expect_a<codec::ConnackPacket>().reason_code, ReasonCode::NotAuthorized);
    }
    // Locked out: refused before any challenge, even with the right password.
    auto c = broker.open();
    ScramClient client("alice", "secret", "n");
    // Sent without the start helper, which would wait for a challenge that does not come.
    c->send(scram_connect("dev-1", client));
    EXPECT_EQ(c->expect_a<codec::ConnackPacket>().reason_code, ReasonCode::ConnectionRateExceeded);
    EXPECT_TRUE(c->closed());
}

// The client stops after the challenge. No rule of the exchange ends it then, so the connect
// deadline has to cover the wait for the client's answer.
TEST(EnhancedAuthOnTheWire, AStalledExchangeEndsAtTheConnectDeadline) {
    TestBroker broker;
    broker.ctx.auth = scram_provider();
    // Short enough to keep the test quick, yet it must leave time for the first step, since start
    // still expects the challenge.
    broker.ctx.connect_timeout = 300ms;
    auto c = broker.open();
    ScramClient client("alice", "secret", "abc");
    start(*c, client, "dev-1");
    // The client never answers the challenge.
    EXPECT_TRUE(c->closed());
    auto end = broker.result(0);
    ASSERT_TRUE(end && !*end);
    // The kind tells a deadline from a client that closed or broke a rule.
    EXPECT_EQ(end->error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(broker.ctx.stats->clients_total.load(), 0u);
}

// One-step tokens: the CONNECT's own data decides, and re-authentication
// succeeds or fails without a challenge.
TEST(EnhancedAuthOnTheWire, TokenLoginsAnswerInTheConnack) {
    // A fixed time for the manual clock, so that the expiry of each token is an exact number of
    // seconds away from it.
    constexpr std::uint64_t kNow = 1'700'000'000;
    // Thirty-two bytes, the smallest key size HS256 allows.
    const std::string secret(32, 's');
    const std::string header = R"({"alg":"HS256"})";
    auto token = [&](std::string_view sub, std::uint64_t exp) {
        return auth_mechanisms::jwt::testing::sign_hs256(header, auth_mechanisms::jwt::testing::claims(sub, exp), secret);
    };
    time::ManualClock clock(kNow);
    // Returns a function that edits a CONNECT. It captures by value because the functions are
    // stored in the table and run after this call has returned.
    auto connect_with = [](std::string method, std::string data, bool problem_information) {
        return [=](codec::ConnectPacket& c) {
            (void)c.properties.add_string(PropertyId::AuthenticationMethod, method);
            (void)c.properties.add_binary(PropertyId::AuthenticationData, codec::SharedBytes::copy_of(data));
            // Zero tells the server to leave out the reason string. The property is added only for
            // that case, so the other cases use the protocol's default.
            if (!problem_information) (void)c.properties.add_integer(PropertyId::RequestProblemInformation, 0);
        };
    };
    struct Case {
        std::string name;
        std::function<void(codec::ConnectPacket&)> tune;
        ReasonCode code;
        std::optional<std::string> reason_string;
    };
    // The first two rows use the same expired token and differ only in whether the reason string
    // may be sent. The wrongly signed token expires at 1800000000, later than kNow, so its
    // signature is the one fault. The last row shows that the method name is matched by case.
    const Case cases[] = {
        {"expired", connect_with("JWT", token("alice", kNow - 1), true), ReasonCode::NotAuthorized, "token expired"},
        {"expired, no problem information", connect_with("JWT", token("alice", kNow - 1), false),
         ReasonCode::NotAuthorized, std::nullopt},
        {"signed with another secret",
         connect_with("JWT", auth_mechanisms::jwt::testing::sign_hs256(header, R"({"sub":"a","exp":1800000000})", "x"),
                      true),
         ReasonCode::NotAuthorized, "invalid signature"},
        {"method in lower case", connect_with("jwt", token("alice", kNow + 60), true),
         ReasonCode::BadAuthenticationMethod, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestBroker broker;
        // The clock is passed in here, which lets the tests decide when a token expires. Issuer
        // and audience are left unset, so tokens without these claims can pass.
        broker.ctx.auth = std::make_shared<auth_mechanisms::jwt::JwtAuthProvider>(
            auth_mechanisms::jwt::JwtVerificationKey{config::JwtAlgorithm::HS256, {secret.begin(), secret.end()}},
            std::nullopt, std::nullopt, 0, clock);
        auto c = broker.open();
        codec::ConnectPacket connect;
        connect.protocol_level = 5;
        connect.client_id = "dev-1";
        tc.tune(connect);
        c->send(connect);
        auto ack = c->expect_a<codec::ConnackPacket>();
        // The first packet the client reads is already the CONNACK: a token is decided in one
        // step, with no challenge before it.
        EXPECT_EQ(ack.reason_code, tc.code);
        auto reason = ack.properties.string(PropertyId::ReasonString);
        // Turns a missing property into an empty optional, so one comparison covers both the text
        // and its absence.
        EXPECT_EQ(reason ? std::optional<std::string>(reason->view()) : std::nullopt, tc.reason_string);
        EXPECT_TRUE(c->closed());
        EXPECT_EQ(broker.ctx.stats->clients_total.load(), 0u);
    }

    TestBroker broker;
    broker.ctx.auth = std::make_shared<auth_mechanisms::jwt::JwtAuthProvider>(
        auth_mechanisms::jwt::JwtVerificationKey{config::JwtAlgorithm::HS256, {secret.begin(), secret.end()}},
        std::nullopt, std::nullopt, 0, clock);
    auto c = broker.open();
    codec::ConnectPacket connect;
    connect.protocol_level = 5;
    connect.client_id = "dev-1";
    // connect_with returns the editing function, which is called on this packet at once.
    connect_with("JWT", token("alice", kNow + 60), true)(connect);
    c->send(connect);
    auto ack = c->expect_a<codec::ConnackPacket>();
    ASSERT_EQ(ack.reason_code, ReasonCode::Success);
    EXPECT_EQ(ack.properties.string(PropertyId::AuthenticationMethod)->view(), "JWT");
    // A token login has no last message from the server, so the property must be missing
    // altogether, not present and empty.
    EXPECT_FALSE(ack.properties.contains(PropertyId::AuthenticationData));
    // The subscription brings the client's own publish back, which is how the sender identity can
    // be read below.
    c->send(make_subscribe(1, "t", QoS::AtMostOnce));
    c->expect_a<codec::SubackPacket>();

    // A fresh token for another subject: AUTH 0x00 at once, and the new identity.
    c->send(auth_packet(ReasonCode::ReAuthenticate, token("carol", kNow + 60), "JWT"));
    // The answer is the success itself. With no challenge in between, the connection goes from one
    // identity to the next in a single round trip.
    auto success = c->expect_a<codec::AuthPacket>();
    EXPECT_EQ(success.reason_code, ReasonCode::Success);
    EXPECT_EQ(success.properties.string(PropertyId::AuthenticationMethod)->view(), "JWT");
    c->send(make_publish("t", QoS::AtMostOnce));
    EXPECT_EQ(c->expect_a<codec::PublishPacket>().properties.first_user_property("x-mqtt-sender")->view(), "carol");

    // The token runs out: the next re-authentication ends the connection.
    clock.advance(std::chrono::seconds(61));
    // The token is issued with the same expiry as before, kNow + 60, while the clock now stands at
    // kNow + 61, so it is one second too old.
    c->send(auth_packet(ReasonCode::ReAuthenticate, token("carol", kNow + 60), "JWT"));
    // The DISCONNECT carries the provider's reason code but no properties, unlike the refusal
    // CONNACK for an expired token, which may give the reason as text.
    EXPECT_EQ(c->expect(), codec::Packet(codec::DisconnectPacket{ReasonCode::NotAuthorized, {}}));
    EXPECT_TRUE(c->closed());
}

}  // namespace
}  // namespace quenlo::broker::client_handler
