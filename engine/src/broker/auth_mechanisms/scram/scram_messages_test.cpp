/*
 * Checks the message functions against the example exchange published in RFC 7677, and the
 * attribute splitter against a table of texts. The test client plays one side and the server
 * functions the other, so both must arrive at the same published strings.
 */
#include "broker/auth_mechanisms/scram/scram_messages.hpp"

#include <gtest/gtest.h>

#include "broker/auth_mechanisms/scram/testing/scram_client.hpp"

namespace quenlo::broker::auth_mechanisms::scram {
namespace {

// RFC 7677, section 3.
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W20BgU6FTQ8zgMtIAtm6mU==,i=4096";
// The text before ",p=" is the part that enters the authentication message; the proof cannot cover
// itself.
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

TEST(ScramMessages, Rfc7677ExchangeFromBothSides) {
    testing::ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
    EXPECT_EQ(client.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    EXPECT_EQ(client.client_final(kServerFirst), kClientFinal);
    EXPECT_EQ(client.expected_server_final(), kServerFinal);

    // The server side needs only StoredKey and ServerKey.
    const auto credential =
        testing::derive_credential("pencil", encoding::base64_decode("W20BgU6FTQ8zgMtIAtm6mU==").value(), 4096);
    // Three parts joined by commas: client-first without its "n,," header, server-first exactly as
    // sent, and client-final without its proof.
    const std::string auth_message = std::string("n=user,r=rOprNGfwEbeRWgbNEkqO,") + std::string(kServerFirst) +
                                     ",c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
    auto proof = encoding::base64_decode("dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=").value();
    EXPECT_TRUE(proof_matches(credential.stored_key, auth_message, proof));
    EXPECT_EQ(server_final_message(credential.server_key, auth_message), kServerFinal);

    // A proof with extra bytes still matches (only the first 32 count); a cut or altered one does not.
    auto longer = proof;
    // The proof is now 33 bytes long, and the XOR with a 32-byte signature drops the last one.
    longer.push_back(0x55);
    EXPECT_TRUE(proof_matches(credential.stored_key, auth_message, longer));
    // With 31 bytes the recovered client key is also 31 bytes long, so its hash differs from the
    // stored key.
    EXPECT_FALSE(proof_matches(credential.stored_key, auth_message, std::span(proof).first(31)));
    // One flipped bit in the proof flips the same bit of the recovered key, which is enough to
    // change its hash.
    proof[0] ^= 1;
    EXPECT_FALSE(proof_matches(credential.stored_key, auth_message, proof));
}

TEST(ScramMessages, AttributesSplitAtCommasAndTheFirstEquals) {
    using Map = std::map<std::string, std::string, std::less<>>;
    struct Case {
        std::string_view text;
        Map attributes;
    };
    const Case cases[] = {
        {"n,,n=alice,r=abc", {{"n", "alice"}, {"r", "abc"}}},
        {"p=YWI=,c=biws", {{"p", "YWI="}, {"c", "biws"}}},  // a value keeps its own "="
        {"r=1,r=2", {{"r", "2"}}},
        {"n=,r=", {{"n", ""}, {"r", ""}}},
        {"n=a=b=c", {{"n", "a=b=c"}}},
        {"n=x=2Cy", {{"n", "x=2Cy"}}},                     // RFC escapes stay literal
        {"", {}},
        {"nothing here", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_scram_attributes(c.text), c.attributes) << c.text;
    // 0xF0 ^ 0xFF is 0x0F and 0x0F ^ 0xFF is 0xF0; 0xAA has no partner and is dropped.
    EXPECT_EQ(xor_bytes(std::vector<std::uint8_t>{0xF0, 0x0F, 0xAA}, std::vector<std::uint8_t>{0xFF, 0xFF}),
              (std::vector<std::uint8_t>{0x0F, 0xF0}));
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::scram
