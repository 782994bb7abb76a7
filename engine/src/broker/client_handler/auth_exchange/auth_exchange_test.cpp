/*
 * Drives the enhanced authentication rules and the login gate without any network. The exchange
 * tests pass a provider's answer to on_step_result and a client's packet to on_auth or
 * on_connect_phase_packet, then check which variant alternative comes back and which stage the
 * exchange is in. One group runs a real SCRAM client and provider against each other, so the data
 * of one step feeds the next and the order of calls matters. Another group feeds ready-made step
 * results, so that single rules can be reached directly. The gate test shares one rate limiter
 * between several gates and relies on the counts left by the earlier ones.
 */
#include "broker/client_handler/auth_exchange/auth_exchange.hpp"

#include <gtest/gtest.h>

#include "broker/auth/rate_limit/rate_limited_provider.hpp"
#include "broker/auth_mechanisms/scram/scram_provider.hpp"
#include "broker/auth_mechanisms/scram/testing/scram_client.hpp"
#include "broker/auth_mechanisms/step_results.hpp"
#include "broker/client_handler/auth_exchange/login_gate.hpp"
#include "codec/decode.hpp"
#include "codec/encode.hpp"

namespace quenlo::broker::client_handler::auth_exchange {
namespace {

using auth_mechanisms::scram::testing::ScramClient;
using codec::ReasonCode;
constexpr std::string_view kScram = "SCRAM-SHA-256";

// An argument left out leaves its property out of the packet, which is how the cases below build
// an AUTH without a method. Absent data and empty data are therefore different packets: an empty
// string still adds the property.
codec::AuthPacket auth(ReasonCode code, std::optional<std::string_view> method, std::optional<std::string> data = {}) {
    codec::AuthPacket a;
    a.reason_code = code;
    if (method) (void)a.properties.add_string(codec::PropertyId::AuthenticationMethod, *method);
    if (data) (void)a.properties.add_binary(codec::PropertyId::AuthenticationData, codec::SharedBytes::copy_of(*data));
    return a;
}

// Missing data comes back as an empty string, so a caller cannot tell it from data that is present
// but empty. The proof checks of the SCRAM client are what notice a lost message.
std::string data_text(const codec::AuthPacket& a) {
    auto d = a.properties.binary(codec::PropertyId::AuthenticationData);
    return d ? std::string(d->view()) : std::string();
}

// The packet as the other side reads it: encoded and decoded again.
codec::AuthPacket over_the_wire(const codec::AuthPacket& a) {
    // A failed encode is reported by the expectation, while a failed decode makes value() throw
    // and a different packet type makes std::get throw. Either way the test fails instead of going
    // on with a wrong packet.
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(codec::encode(codec::Packet(a), codec::ProtocolVersion::V5, bytes).has_value());
    auto decoded = codec::decode_packet(codec::SharedBytes::copy_of(bytes), codec::ProtocolVersion::V5).value();
    return std::get<codec::AuthPacket>(decoded);
}

// A client speaking AUTH against the real challenge-response provider.
struct ScramScenario {
    // The clock has to be declared before the provider: members are initialised in the order of
    // their declaration, and the provider's initialiser uses it.
    time::ManualClock clock;
    auth_mechanisms::scram::ScramAuthProvider provider{
        {{"alice", auth_mechanisms::scram::testing::derive_credential("secret", {'s', 'a', 'l', 't'}, 4096)}}, clock};
    AuthExchange exchange;

    // Plays the part of the connection task: asks the provider for one step and hands the answer
    // straight to the exchange. The span points into the request's own bytes, so the request must
    // outlive the call. The reauthenticate flag is not looked at here, because step() is used for
    // both kinds of request.
    StepAction ask(const StepRequest& r) {
        std::optional<std::span<const std::uint8_t>> data;
        if (r.data) data = std::span<const std::uint8_t>(*r.data);
        return exchange.on_step_result(provider.step(r.method, data, "client-1"));
    }
};

TEST(AuthExchange, ScramConnectAndReauthenticationOverAuthPackets) {
    ScramScenario s;
    ScramClient client("alice", "secret", "nonce-1");

    // CONNECT carries the method and client-first.
    s.exchange.begin_connect(std::string(kScram));
    const std::string client_first = client.client_first();
    // begin_connect returns nothing to ask, so the first request is built by hand from what the
    // CONNECT would carry. Later requests come out of the exchange itself.
    auto first = s.ask({false, std::string(kScram), std::vector<std::uint8_t>(client_first.begin(), client_first.end())});
    // The pointer refers into the variant `first`, which therefore has to stay alive and unchanged
    // while `challenge` is used.
    auto* challenge = std::get_if<SendAuth>(&first);
    ASSERT_NE(challenge, nullptr);
    EXPECT_EQ(s.exchange.stage(), Stage::Connecting);
    // Passing the challenge through the codec shows that the packet the exchange built can be
    // encoded, and that the method and the data survive the trip the client depends on.
    const codec::AuthPacket seen = over_the_wire(challenge->packet);
    EXPECT_EQ(seen.reason_code, ReasonCode::ContinueAuthentication);
    EXPECT_EQ(seen.properties.string(codec::PropertyId::AuthenticationMethod)->view(), kScram);

    // The client answers with its proof; the CONNECT may go on.
    const codec::Packet reply = over_the_wire(auth(ReasonCode::ContinueAuthentication, kScram, client.client_final(data_text(seen))));
    auto request = s.exchange.on_connect_phase_packet(reply);
    ASSERT_TRUE(std::holds_alternative<StepRequest>(request));
    // False means the handler continues the CONNECT's exchange with authenticate_enhanced instead
    // of starting a re-authentication.
    EXPECT_FALSE(std::get<StepRequest>(request).reauthenticate);
    auto done = s.ask(std::get<StepRequest>(request));
    auto* connected = std::get_if<ConnectAuthenticated>(&done);
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->user_id, "alice");
    EXPECT_EQ(connected->auth_method, kScram);
    ASSERT_TRUE(connected->auth_data.has_value());
    // SCRAM proves both sides: the last message shows that the server knows the credential too. It
    // has to reach the client in the CONNACK, since no further AUTH is sent for this exchange.
    EXPECT_TRUE(client.server_final_ok(std::string(connected->auth_data->begin(), connected->auth_data->end())));
    EXPECT_EQ(s.exchange.stage(), Stage::Established);

    // Re-authentication: AUTH 0x19 with a new client-first, then the proof.
    ScramClient again("alice", "secret", "nonce-2");
    // This goes to on_auth because the stage is now Established. The fresh client has its own
    // nonce, so nothing computed for the first exchange can be reused.
    auto reauth = s.exchange.on_auth(auth(ReasonCode::ReAuthenticate, kScram, again.client_first()));
    ASSERT_TRUE(std::get<StepRequest>(reauth).reauthenticate);
    auto challenge2 = s.ask(std::get<StepRequest>(reauth));
    ASSERT_TRUE(std::holds_alternative<SendAuth>(challenge2));
    EXPECT_EQ(s.exchange.stage(), Stage::Reauthenticating);
    // The same 0x18 packet would be refused in stage Established. It is taken here because the
    // provider's Continue moved the stage to Reauthenticating.
    auto proof = s.exchange.on_auth(
        auth(ReasonCode::ContinueAuthentication, kScram, again.client_final(data_text(std::get<SendAuth>(challenge2).packet))));
    auto finished = s.ask(std::get<StepRequest>(proof));
    auto* re = std::get_if<Reauthenticated>(&finished);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->user_id, "alice");
    // Success is AUTH 0x00 here, where the CONNECT's exchange ended in a ConnectAuthenticated for
    // the CONNACK.
    EXPECT_EQ(re->packet.reason_code, ReasonCode::Success);
    EXPECT_TRUE(again.server_final_ok(data_text(re->packet)));
    EXPECT_EQ(s.exchange.stage(), Stage::Established);
}

// A wrong password still gives well-formed messages, so the provider answers the first step with a
// challenge and can refuse only at the proof. The refusal must be RefuseConnect, not Violation,
// since the client is still waiting for its CONNACK.
TEST(AuthExchange, WrongProofDuringConnectIsRefusedWithConnack) {
    ScramScenario s;
    ScramClient client("alice", "wrong", "n");
    s.exchange.begin_connect(std::string(kScram));
    const std::string cf = client.client_first();
    auto first = s.ask({false, std::string(kScram), std::vector<std::uint8_t>(cf.begin(), cf.end())});
    const std::string fin = client.client_final(data_text(std::get<SendAuth>(first).packet));
    // The proof is handed to the provider directly, without an AUTH packet, because this test is
    // about the provider's answer and not about the packet rules.
    auto refused = s.ask({false, std::string(kScram), std::vector<std::uint8_t>(fin.begin(), fin.end())});
    auto* r = std::get_if<RefuseConnect>(&refused);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->reason, ReasonCode::NotAuthorized);
    EXPECT_EQ(r->reason_string, "Authentication failed");
}

TEST(AuthExchange, ClientPacketsThatEndTheConnection) {
    struct Case {
        std::string name;
        Stage stage;
        codec::AuthPacket packet;
        std::string error;                         // display text
        // Empty means that the connection ends without a DISCONNECT being written. A set value is
        // the reason code to send first.
        std::optional<ReasonCode> disconnect;
    };
    // Each row breaks one rule from a given stage. The first two show that the method is checked
    // even where 0x19 itself would be allowed. The two "Cannot re-authenticate" rows reach the
    // same error from Connecting and from None.
    const Case cases[] = {
        {"no method", Stage::Established, auth(ReasonCode::ReAuthenticate, std::nullopt),
         "Protocol error: AUTH packet missing authentication method", {}},
        {"other method", Stage::Established, auth(ReasonCode::ReAuthenticate, "JWT"),
         "Protocol error: Authentication method mismatch", ReasonCode::BadAuthenticationMethod},
        {"success code from the client", Stage::Established, auth(ReasonCode::Success, kScram),
         "Protocol error: Unexpected AUTH reason code: Success", ReasonCode::ProtocolError},
        {"re-authentication during the connect exchange", Stage::Connecting, auth(ReasonCode::ReAuthenticate, kScram),
         "Protocol error: Cannot re-authenticate before initial auth completes", {}},
        {"re-authentication without enhanced authentication", Stage::None, auth(ReasonCode::ReAuthenticate, kScram),
         "Protocol error: Cannot re-authenticate before initial auth completes", {}},
        {"continue nobody asked for", Stage::Established, auth(ReasonCode::ContinueAuthentication, kScram),
         "Protocol error: Unexpected AUTH reason code: ContinueAuthentication", ReasonCode::ProtocolError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthExchange exchange;
        // Brings a new exchange to the wanted stage through its public calls: a Continue leaves it
        // in Connecting, a success in Established. For None nothing is called, so the exchange has
        // no method to compare with either.
        if (c.stage != Stage::None) {
            exchange.begin_connect(std::string(kScram));
            const auto step = c.stage == Stage::Connecting
                                  ? auth_mechanisms::step_continue(kScram, "challenge")
                                  : auth_mechanisms::step_succeeded(kScram, "alice");
            exchange.on_step_result(step);
        }
        // Guards the setup: a case run from the wrong stage could produce a violation for another
        // reason than the one it names.
        ASSERT_EQ(exchange.stage(), c.stage);
        auto decision = exchange.on_auth(c.packet);
        auto* v = std::get_if<Violation>(&decision);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->error.to_string(), c.error);
        EXPECT_EQ(v->disconnect, c.disconnect);
    }

    // Before the CONNACK only AUTH and DISCONNECT are taken.
    AuthExchange connecting;
    connecting.begin_connect(std::string(kScram));
    connecting.on_step_result(auth_mechanisms::step_continue(kScram, "c"));
    // A DISCONNECT is not a violation here. It gets its own alternative, so that the handler can
    // end the connection without writing anything back.
    EXPECT_TRUE(std::holds_alternative<ClientLeft>(connecting.on_connect_phase_packet(codec::DisconnectPacket{})));
    auto publish = connecting.on_connect_phase_packet(codec::PingreqPacket{});
    ASSERT_TRUE(std::holds_alternative<Violation>(publish));
    EXPECT_EQ(std::get<Violation>(publish).disconnect, ReasonCode::ProtocolError);
    EXPECT_EQ(std::get<Violation>(publish).error.to_string(), "Protocol error: Unexpected PINGREQ packet during authentication");

    // Without a method on the CONNECT, any method may start an exchange it is allowed to start.
    AuthExchange plain;
    // The exchange has no method of its own, so "JWT" cannot mismatch. The error comes from the
    // stage rule instead.
    EXPECT_EQ(std::get<Violation>(plain.on_auth(auth(ReasonCode::ReAuthenticate, "JWT"))).error.to_string(),
              "Protocol error: Cannot re-authenticate before initial auth completes");
}

TEST(AuthExchange, ProviderRefusals) {
    // Re-authentication refused: DISCONNECT with the provider's code, the connection ends.
    AuthExchange live;
    live.begin_connect("JWT");
    live.on_step_result(auth_mechanisms::step_succeeded("JWT", "a"));
    // No on_auth call is needed first. The success above ended the CONNECT's exchange, so the next
    // failed answer counts as a refused re-authentication and gives a Violation instead of a
    // RefuseConnect.
    auto refused = live.on_step_result(auth_mechanisms::step_refused("JWT", ReasonCode::NotAuthorized, "token expired"));
    auto* v = std::get_if<Violation>(&refused);
    ASSERT_NE(v, nullptr);
    // The error kind matters to the handler: handle_auth records a failed login at the gate for
    // AuthenticationFailed and for no other kind.
    EXPECT_EQ(v->error.kind(), ErrorKind::AuthenticationFailed);
    EXPECT_EQ(v->disconnect, ReasonCode::NotAuthorized);

    // A "failure" with a success code is the provider's fault: nothing is written.
    for (bool connecting : {true, false}) {
        // The first pass gives the odd answer to the CONNECT's exchange, the second to a
        // re-authentication. Both must end the same way, though an ordinary refusal would differ
        // between them.
        AuthExchange e;
        e.begin_connect("JWT");
        if (!connecting) e.on_step_result(auth_mechanisms::step_succeeded("JWT", "a"));
        auto odd = e.on_step_result(auth_mechanisms::step_refused("JWT", ReasonCode::Success));
        auto* violation = std::get_if<Violation>(&odd);
        ASSERT_NE(violation, nullptr);
        EXPECT_EQ(violation->error.to_string(), "Protocol error: Cannot create failure AUTH packet with success reason code");
        EXPECT_FALSE(violation->disconnect.has_value());
    }

    // A one-step success during CONNECT.
    AuthExchange jwt;
    jwt.begin_connect("JWT");
    auto ok = jwt.on_step_result(auth_mechanisms::step_succeeded("JWT", "sub"));
    EXPECT_EQ(std::get<ConnectAuthenticated>(ok).user_id, "sub");
    // A provider without a last message leaves the data unset, so the CONNACK carries the method
    // alone.
    EXPECT_FALSE(std::get<ConnectAuthenticated>(ok).auth_data.has_value());
}

TEST(LoginGate, FailedExchangesLockTheAddressAndTheUserName) {
    time::ManualClock clock;
    // The first argument is the limit of two that the counts below are traced against.
    auto limiter = std::make_shared<broker::auth::rate_limit::RateLimiter>(2, 60, 300, clock);
    // The credential map is empty because no exchange is run here. The gates find the limiter
    // through the provider they are given.
    broker::auth::rate_limit::RateLimitedAuthProvider provider(
        std::make_shared<auth_mechanisms::scram::ScramAuthProvider>(auth_mechanisms::scram::CredentialMap{}, clock),
        limiter);
    const auto peer = config::SocketAddress::v4({10, 1, 2, 3}, 4000);
    const auto other_peer = config::SocketAddress::v4({10, 9, 9, 9}, 4000);

    // Traced against the limit of two: starting the gate is the first count and the recorded
    // failure the second, after which neither this gate nor a new one for the same address or name
    // is admitted.
    LoginGate gate(provider, peer, std::string("alice"));
    EXPECT_TRUE(gate.admitted());  // counted from its start
    gate.record(false);            // a failed re-authentication
    EXPECT_FALSE(gate.admitted());
    EXPECT_FALSE(LoginGate(provider, peer, std::nullopt).admitted());               // by address
    EXPECT_FALSE(LoginGate(provider, other_peer, std::string("alice")).admitted());  // by user name
    // The lock sits on the first address and on the name alice. This pair shares neither, so it is
    // admitted.
    EXPECT_TRUE(LoginGate(provider, other_peer, std::string("bob")).admitted());

    // Exchanges count from their start: two running ones fill a limit of two.
    const auto third_peer = config::SocketAddress::v4({10, 7, 7, 7}, 4000);
    // Without a user name the address is all there is to count by. A separate address keeps the
    // lock from above out of this part.
    LoginGate first(provider, third_peer, std::nullopt);
    LoginGate second(provider, third_peer, std::nullopt);
    EXPECT_TRUE(first.admitted());
    EXPECT_TRUE(second.admitted());
    EXPECT_FALSE(LoginGate(provider, third_peer, std::nullopt).admitted());
    // The second gate is still open at this point, yet a new one is admitted, because the success
    // cleared what both had counted.
    first.record(true);  // a success clears the address
    EXPECT_TRUE(LoginGate(provider, third_peer, std::nullopt).admitted());

    // A provider without the limiter never refuses.
    auth_mechanisms::scram::ScramAuthProvider bare({}, clock);
    LoginGate open(bare, peer, std::string("alice"));
    open.record(false);
    EXPECT_TRUE(open.admitted());
}

}  // namespace
}  // namespace quenlo::broker::client_handler::auth_exchange
