/*
 * Drives the provider through whole exchanges against a client that does the real key derivation,
 * so proofs and server signatures are computed rather than canned. Most tests call step directly
 * under a manual clock, which makes expiry exact and needs no runtime; one goes through the
 * coroutine interface and one through the factory with files on disk. Messages must be sent in
 * order, because the server-first answer is the input of the client's final message and the
 * provider remembers the open exchange between calls. Refusals are compared field by field, so a
 * changed reason string or a stray user id fails the test.
 */
#include "broker/auth_mechanisms/scram/scram_provider.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "broker/auth/test_temp_dir.hpp"
#include "broker/auth_mechanisms/scram/testing/scram_client.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::auth_mechanisms::scram {
namespace {

using auth::EnhancedAuthResult;
using auth::EnhancedAuthStatus;
using codec::ReasonCode;
using testing::ScramClient;
using namespace std::chrono_literals;

constexpr std::string_view kMethod = "SCRAM-SHA-256";

std::string text_of(const std::optional<std::vector<std::uint8_t>>& data) {
    return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

// Member order matters: the provider keeps a reference to the clock, so the clock is declared
// first and destroyed last.
struct Fixture {
    time::ManualClock clock;
    // The salt of alice ends in 0x00 and 0xFF, so code that handled it as text or as a C string
    // would be caught; it encodes to "c2FsdAD/", which the first test expects in the server-first.
    // One iteration for the second user keeps its derivation cheap.
    CredentialMap credentials{
        {"alice", testing::derive_credential("secret", {'s', 'a', 'l', 't', 0x00, 0xFF}, 4096)},
        {"x=2Cy", testing::derive_credential("comma", {'s'}, 1)},
    };
    ScramAuthProvider provider{credentials, clock};

    EnhancedAuthResult send(std::string_view message, std::string_view client = "c1") {
        return provider.step(kMethod, crypto::bytes_of(message), client);
    }
    // Opens an exchange for alice and returns the server-first message.
    std::string open(ScramClient& client, std::string_view client_id = "c1") {
        const auto r = send(client.client_first(), client_id);
        EXPECT_EQ(r.status, EnhancedAuthStatus::Continue) << r.reason_string.value_or("");
        return text_of(r.auth_data);
    }
};

void expect_refused(const EnhancedAuthResult& r, ReasonCode code, std::string_view reason) {
    EXPECT_EQ(r.status, EnhancedAuthStatus::Failed);
    EXPECT_EQ(r.reason_code, code);
    EXPECT_EQ(r.reason_string, reason);
    EXPECT_EQ(r.auth_method, kMethod);
    // The condition is true as soon as either optional is set, so this one check rules out both
    // server data and an identity in a refusal.
    EXPECT_FALSE(r.auth_data || r.user_id);
}

TEST(ScramProvider, RealExchangeAuthenticatesAndProvesTheServer) {
    Fixture f;
    ScramClient client("alice", "secret", "fyko+d2lbbFgONRv9qkxdawL");
    const auto first = f.send(client.client_first());
    EXPECT_EQ(first.status, EnhancedAuthStatus::Continue);
    EXPECT_EQ(first.reason_code, ReasonCode::ContinueAuthentication);
    EXPECT_EQ(first.auth_method, kMethod);
    // The 24 random bytes of the server nonce encode to 24 / 3 * 4 = 32 base64 characters without
    // padding, hence the {32}. The plus sign in the client nonce is escaped because it is a
    // repetition operator in the pattern.
    EXPECT_TRUE(RE2::FullMatch(text_of(first.auth_data),
                               "r=fyko\\+d2lbbFgONRv9qkxdawL[A-Za-z0-9+/]{32},s=c2FsdAD/,i=4096"))
        << text_of(first.auth_data);
    EXPECT_EQ(f.provider.open_exchanges(), 1u);

    const auto final = f.send(client.client_final(text_of(first.auth_data)));
    EXPECT_EQ(final.status, EnhancedAuthStatus::Success) << final.reason_string.value_or("");
    EXPECT_EQ(final.reason_code, ReasonCode::Success);
    EXPECT_EQ(final.user_id, "alice");
    EXPECT_TRUE(client.server_final_ok(text_of(final.auth_data)));
    // "v=" takes 2 characters and the base64 of a 32-byte HMAC takes 44, padding included, which
    // gives 46.
    EXPECT_EQ(text_of(final.auth_data).size(), 46u);
    EXPECT_EQ(f.provider.open_exchanges(), 0u);

    // Two exchanges get different server nonces.
    ScramClient again("alice", "secret", "n");
    // Both exchanges use the same user and client nonce, so the two answers can differ only in the
    // server's part. They need separate client ids: a second client-first under the same id would
    // be read as the final message of the first exchange.
    EXPECT_NE(f.open(again, "c2"), f.open(again, "c3"));
}

TEST(ScramProvider, ClientFirstRefusals) {
    struct Case {
        std::string message;
        std::string reason;
    };
    const Case cases[] = {
        {"y,,n=alice,r=abc", "Channel binding not supported"},
        {"p=tls-unique,,n=alice,r=abc", "Channel binding not supported"},
        {"n,,r=abc", "Missing username in client-first message"},
        {"n,,n=alice", "Missing nonce in client-first message"},
        {"n,,n=mallory,r=abc", "Authentication failed"},
        {"n,,n=x,y,r=abc", "Authentication failed"},  // "x" is looked up, not "x,y"
    };
    for (const auto& c : cases) {
        // Each case gets a new provider, since an exchange left open by one case would make the
        // next message count as a client-final.
        Fixture f;
        log::Capture logs;
        expect_refused(f.send(c.message), ReasonCode::NotAuthorized, c.reason);
        EXPECT_EQ(f.provider.open_exchanges(), 0u) << c.message;
    }
}

TEST(ScramProvider, ClientFinalRefusalsConsumeTheExchange) {
    struct Case {
        std::string name;
        // Builds the final message from the combined nonce, the opening client and the
        // server-first text. The client is passed as non-const because client_final stores the
        // server signature it expects.
        std::function<std::string(const std::string& nonce, ScramClient& client, const std::string& server_first)> final;
        std::string reason;
    };
    // "eSws" is the base64 of "y,,", where the accepted "biws" stands for "n,,". "AAAA" decodes to
    // three bytes, far short of a 32-byte proof, yet those cases expect the earlier fault to be
    // reported, which pins the order of the checks: channel binding, nonce, then proof. The
    // wrong-password client reuses the nonce "cn", so that only its key differs from the client
    // that opened the exchange.
    const Case cases[] = {
        {"no c", [](auto& n, auto&, auto&) { return "r=" + n + ",p=AAAA"; }, "Missing channel binding in client-final"},
        {"c of y,,", [](auto& n, auto&, auto&) { return "c=eSws,r=" + n + ",p=AAAA"; }, "Invalid channel binding"},
        {"no r", [](auto&, auto&, auto&) { return std::string("c=biws,p=AAAA"); }, "Missing nonce in client-final"},
        {"other nonce", [](auto& n, auto&, auto&) { return "c=biws,r=" + n + "x,p=AAAA"; }, "Nonce mismatch"},
        {"no p", [](auto& n, auto&, auto&) { return "c=biws,r=" + n; }, "Missing proof in client-final"},
        {"p not base64", [](auto& n, auto&, auto&) { return "c=biws,r=" + n + ",p=A"; }, "Invalid proof encoding"},
        {"wrong password",
         [](auto&, auto&, auto& sf) { return ScramClient("alice", "wrong", "cn").client_final(sf); },
         "Authentication failed"},
        {"another client-first", [](auto&, auto& c, auto&) { return c.client_first(); },
         "Missing channel binding in client-final"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ScramClient client("alice", "secret", "cn");
        const std::string server_first = f.open(client);
        // The combined nonce is read back from the answer, since its server half is random and
        // cannot be written into the table.
        const std::string nonce = parse_scram_attributes(server_first).at("r");
        expect_refused(f.send(c.final(nonce, client, server_first)), ReasonCode::NotAuthorized, c.reason);
        EXPECT_EQ(f.provider.open_exchanges(), 0u);
        // The exchange is gone: a correct final now starts over as a client-first.
        expect_refused(f.send(client.client_final(server_first)), ReasonCode::NotAuthorized,
                       "Missing username in client-first message");
    }
}

TEST(ScramProvider, AuthorisationIdentityInTheHeaderBreaksTheProof) {
    Fixture f;
    ScramClient client("alice", "secret", "cn");
    // "n,a=alice," is not stripped: the server's bare message differs from the client's.
    const auto first = f.send("n,a=alice," + client.client_first_bare());
    // The user is still found, so the first step succeeds and the difference shows up only when
    // the proof is checked. The client signs "n=alice,r=cn" without the header.
    ASSERT_EQ(first.status, EnhancedAuthStatus::Continue);
    expect_refused(f.send(client.client_final(text_of(first.auth_data))), ReasonCode::NotAuthorized,
                   "Authentication failed");
}

TEST(ScramProvider, MethodAndDataChecks) {
    Fixture f;
    const auto jwt = f.provider.step("JWT", crypto::bytes_of("n,,n=alice,r=a"), "c1");
    EXPECT_EQ(jwt.status, EnhancedAuthStatus::Failed);
    EXPECT_EQ(jwt.reason_code, ReasonCode::BadAuthenticationMethod);
    // The method is echoed even when it is not the supported one, so expect_refused, which
    // compares with kMethod, cannot be used here.
    EXPECT_EQ(jwt.auth_method, "JWT");
    EXPECT_FALSE(jwt.reason_string.has_value());
    expect_refused(f.provider.step(kMethod, std::nullopt, "c1"), ReasonCode::NotAuthorized,
                   "No authentication data provided");
    // The escape of a comma in a name is not decoded: it must match the record literally.
    ScramClient escaped("x=2Cy", "comma", "n");
    // Opening under "c1" works only because neither refusal above left an exchange behind for that
    // id.
    const auto server_first = f.open(escaped);
    EXPECT_EQ(f.send(escaped.client_final(server_first)).user_id, "x=2Cy");
}

TEST(ScramProvider, OpenExchangesExpireAfterSixtySeconds) {
    Fixture f;
    ScramClient client("alice", "secret", "cn");
    std::string server_first = f.open(client);
    // 59 s and 60 s sit on either side of the lifetime: an exchange aged 59 s can still finish,
    // one aged exactly 60 s is gone.
    f.clock.advance(59s);
    EXPECT_EQ(f.send(client.client_final(server_first)).status, EnhancedAuthStatus::Success);

    // The success above consumed the first exchange, so this opens a new one whose age counts from
    // the current clock value, not from the start of the test.
    server_first = f.open(client);
    f.clock.advance(60s);
    // Any client's step sweeps the state away.
    f.send("n,,n=alice,r=other", "c2");
    EXPECT_EQ(f.provider.open_exchanges(), 1u);  // only c2's
    expect_refused(f.send(client.client_final(server_first)), ReasonCode::NotAuthorized,
                   "Missing username in client-first message");
}

TEST(ScramProvider, OpenExchangesAreCapped) {
    time::ManualClock clock;
    // A cap of 2 lets two client ids fill the map, so the third is the first to be refused.
    ScramAuthProvider provider(
        {{"alice", testing::derive_credential("secret", {'s'}, 1)}}, clock, {}, 2);
    ScramClient client("alice", "secret", "cn");
    // One client serves all ids with the same nonce, which works because exchanges are told apart
    // by client id alone.
    auto first = [&](std::string_view id) { return provider.step(kMethod, crypto::bytes_of(client.client_first()), id); };
    // The answer for "a" is kept because its exchange is finished at the end, once the map is
    // full.
    const auto a = first("a");
    ASSERT_EQ(first("b").status, EnhancedAuthStatus::Continue);
    log::Capture logs;
    expect_refused(first("c"), ReasonCode::QuotaExceeded, "Too many concurrent authentications");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "quenlo::broker::auth_mechanisms::scram",
                              "SCRAM authentication rejected: too many concurrent authentications"));
    // A full map still finishes the exchanges it holds.
    const std::string final = client.client_final(text_of(a.auth_data));
    EXPECT_EQ(provider.step(kMethod, crypto::bytes_of(final), "a").status, EnhancedAuthStatus::Success);
}

TEST(ScramProvider, NoRandomBytesIsAnInternalError) {
    time::ManualClock clock;
    ScramAuthProvider provider({{"alice", testing::derive_credential("secret", {'s'}, 1)}}, clock,
                               [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
                                   // The source's own error text must not reach the client: the
                                   // refusal expected below says only "Internal error".
                                   return std::unexpected("entropy exhausted");
                               });
    expect_refused(provider.step(kMethod, crypto::bytes_of("n,,n=alice,r=a"), "c"), ReasonCode::UnspecifiedError,
                   "Internal error");
    // A failure to draw the nonce must not leave a half-made exchange that would take up a slot.
    EXPECT_EQ(provider.open_exchanges(), 0u);
}

TEST(ScramProvider, InterfaceOperationsAndReauthentication) {
    runtime::Runtime rt(1, 1);
    time::ManualClock clock;
    auto provider = std::make_shared<ScramAuthProvider>(
        CredentialMap{{"alice", testing::derive_credential("secret", {'s'}, 7)}}, clock);
    EXPECT_TRUE(provider->supports_enhanced_auth());
    auto plain = rt.block_on(provider->authenticate(codec::ConnectPacket{}, config::SocketAddress::v4({1, 2, 3, 4}, 5)));
    EXPECT_EQ(plain.value(), auth::AuthResult::refused(ReasonCode::BadAuthenticationMethod));
    EXPECT_TRUE(rt.block_on(provider->authorize_publish("c", "alice", "t")));
    EXPECT_TRUE(rt.block_on(provider->authorize_subscribe("c", std::nullopt, "#")));

    ScramClient client("alice", "secret", "r1");
    const std::string cf = client.client_first();
    // Both messages go through reauthenticate with the same client id, since the second has to
    // find the exchange opened by the first. "bob" plays the identity held so far.
    auto first = rt.block_on(provider->reauthenticate(kMethod, crypto::bytes_of(cf), "c", "bob"));
    ASSERT_TRUE(first.has_value());
    const std::string fin = client.client_final(text_of(first->auth_data));
    auto done = rt.block_on(provider->reauthenticate(kMethod, crypto::bytes_of(fin), "c", "bob"));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->user_id, "alice");  // the identity comes from the exchange, not the old one
}

TEST(ScramProvider, Construction) {
    auth::testing::TempDir dir;
    config::AuthConfig cfg;
    cfg.auth_method = config::AuthMethod::ScramSha256;
    // One configuration object is filled in stage by stage: no file set, then a path that does not
    // exist, then a valid file.
    EXPECT_EQ(create_scram_provider(cfg).error().to_string(),
              "Configuration error: SCRAM-SHA-256 authentication requires scram_file");
    cfg.scram_file = dir.path() / "missing";
    EXPECT_EQ(create_scram_provider(cfg).error().to_string(),
              "Configuration error: Failed to load SCRAM file: No such file or directory");
    cfg.scram_file = dir.write("scram", testing::credential_line("alice", "secret", "salt", 4096) + "\n");
    // The capture has to exist before the factory runs, because the message is logged during
    // creation.
    log::Capture logs;
    auto provider = create_scram_provider(cfg);
    ASSERT_TRUE(provider.has_value());
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::server", "SCRAM-SHA-256 authentication enabled"));
    ScramClient client("alice", "secret", "z");
    const auto first = (*provider)->step(kMethod, crypto::bytes_of(client.client_first()), "c");
    const std::string fin = client.client_final(text_of(first.auth_data));
    // A finished exchange shows that salt, iteration count and both keys survived the trip through
    // the text file, which a successful load alone would not prove.
    EXPECT_EQ((*provider)->step(kMethod, crypto::bytes_of(fin), "c").status, EnhancedAuthStatus::Success);
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::scram
