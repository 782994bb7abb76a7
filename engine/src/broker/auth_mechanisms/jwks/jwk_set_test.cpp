/*
 * Checks the key-set reader from two sides. The DER encoder is called directly with small byte
 * vectors, and parse_jwks is fed JSON built by doc and b64u. One test compares a whole RSA key
 * with the DER that OpenSSL gives, while tables of cases cover skipped entries and malformed
 * documents. The line drawn throughout is that an unusable entry costs only itself, whereas a
 * broken document yields an error and no keys.
 */
#include "broker/auth_mechanisms/jwks/jwk_set.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "broker/auth_mechanisms/jwks/log_target.hpp"
#include "crypto/testing/openssl_cli.hpp"
#include "encoding/base64.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives a component of exactly n decoded bytes, so a case can pick a right or wrong coordinate
// length; the value itself is no real curve point.
std::string b64u(std::size_t n, std::uint8_t fill = 0x11) { return encoding::base64url_encode(Bytes(n, fill)); }

// The doubled braces are fmt escapes for single ones. Entries go in verbatim, so several key
// objects must already be joined by commas.
std::string doc(std::string_view entries) { return fmt::format(R"({{"keys":[{}]}})", entries); }

// "AQAB" is base64url for 01 00 01, the exponent 65537. The expected DER comes from OpenSSL, so
// the encoder is not merely compared with itself.
TEST(JwkSet, RsaComponentsBecomeTheSameDerAsOpenssl) {
    const auto& keys = crypto::testing::OpensslKeys::shared();
    const std::string n = encoding::base64url_encode(keys.rsa_modulus());
    auto parsed = parse_jwks(doc(fmt::format(R"({{"kty":"RSA","kid":"k1","n":"{}","e":"AQAB"}})", n)));
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].kid, "k1");
    EXPECT_EQ((*parsed)[0].alg, "RS256");
    EXPECT_EQ((*parsed)[0].key, keys.rsa_public_der());
}

TEST(JwkSet, DerIntegersDropLeadingZerosAndAddASignByte) {
    struct Case {
        Bytes n, e;
        Bytes der;
    };
    // In the first case 00 00 05 shrinks to 05, giving two 3-byte integers and a content length of
    // 6. In the second, 0x80 has its top bit set and would read as negative, so a 00 goes in
    // front: 4 + 3 = 7 bytes.
    const Case cases[] = {
        {{0x00, 0x00, 0x05}, {0x03}, {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}},
        {{0x80}, {0x00}, {0x30, 0x07, 0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x00}},  // all-zero keeps one byte
    };
    for (const auto& c : cases) EXPECT_EQ(rsa_public_key_der(c.n, c.e), c.der);

    // Long forms: 0x81 below 256 content bytes, 0x82 above.
    const auto der200 = rsa_public_key_der(Bytes(200, 0x7F), Bytes{0x01});
    // 0x7F needs no sign byte, so the modulus takes 3 header bytes + 200 = 203. The exponent adds
    // 3, which makes 206 = 0xCE.
    ASSERT_TRUE(der200.has_value());
    EXPECT_EQ((Bytes(der200->begin(), der200->begin() + 6)), (Bytes{0x30, 0x81, 0xCE, 0x02, 0x81, 0xC8}));
    const auto der512 = rsa_public_key_der(Bytes(512, 0xFF), Bytes{0x01});
    // 0xFF needs a sign byte, so the modulus is 513 = 0x0201 bytes after a 4-byte header. With the
    // 3-byte exponent the content is 4 + 513 + 3 = 520 = 0x0208.
    ASSERT_TRUE(der512.has_value());
    EXPECT_EQ((Bytes(der512->begin(), der512->begin() + 8)), (Bytes{0x30, 0x82, 0x02, 0x08, 0x02, 0x82, 0x02, 0x01}));

    EXPECT_FALSE(rsa_public_key_der({}, Bytes{0x01}).has_value());
    EXPECT_FALSE(rsa_public_key_der(Bytes(70000, 0x01), Bytes{0x01}).has_value());
}

TEST(JwkSet, EntriesTheBrokerCannotUseAreSkippedOneByOne) {
    // Coordinate lengths are the curve size rounded up to bytes: 256 bits give 32, 384 give 48 and
    // 521 give 66.
    const std::string x32 = b64u(32), y32 = b64u(32, 0x22), x48 = b64u(48), x66 = b64u(66);
    struct Case {
        std::string name;
        std::string entry;
        std::optional<std::pair<std::string, std::string>> kept;  // kid, alg
        std::optional<std::string> warning;                        // message of a WARN, if any
    };
    // In the "bad n" case a lone "A" carries only 6 bits, too few for one byte, so it cannot be
    // decoded. The short modulus "AQAB" is accepted, which shows that parsing sets no minimum key
    // size.
    const Case cases[] = {
        {"rsa without alg", R"({"kty":"RSA","kid":"a","n":"AQAB","e":"AQAB"})", {{"a", "RS256"}}, {}},
        {"rsa keeps its alg", R"({"kty":"RSA","kid":"a","alg":"PS256","n":"AQAB","e":"AQAB"})", {{"a", "PS256"}}, {}},
        {"no kid means empty kid", R"({"kty":"RSA","n":"AQAB","e":"AQAB"})", {{"", "RS256"}}, {}},
        {"nulls are absent", R"({"kty":"RSA","alg":null,"use":null,"n":"AQAB","e":"AQAB"})", {{"", "RS256"}}, {}},
        {"encryption key", R"({"kty":"RSA","use":"enc","n":"AQAB","e":"AQAB"})", {}, {}},
        {"signature use is fine", R"({"kty":"RSA","use":"sig","n":"AQAB","e":"AQAB"})", {{"", "RS256"}}, {}},
        {"rsa without e", R"({"kty":"RSA","n":"AQAB"})", {}, {}},
        {"rsa with bad n", R"({"kty":"RSA","n":"A","e":"AQAB"})", {}, "Failed to parse RSA JWK"},
        {"ec p-256", fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}","y":"{}"}})", x32, y32), {{"", "ES256"}}, {}},
        {"ec p-384", fmt::format(R"({{"kty":"EC","crv":"P-384","x":"{}","y":"{}"}})", x48, x48), {{"", "ES384"}}, {}},
        {"ec p-521", fmt::format(R"({{"kty":"EC","crv":"P-521","x":"{}","y":"{}"}})", x66, x66), {{"", "ES512"}}, {}},
        {"ec short x", fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}","y":"{}"}})", b64u(31), y32), {},
         "Failed to parse EC JWK"},
        {"ec unknown curve", fmt::format(R"({{"kty":"EC","crv":"P-192","x":"{}","y":"{}"}})", x32, y32), {},
         "Failed to parse EC JWK"},
        {"ec without y", fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}"}})", x32), {}, {}},
        {"octet key", R"({"kty":"oct","k":"c2VjcmV0"})", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        // A usable neighbour after the entry proves that one bad entry spoils nothing else.
        auto parsed = parse_jwks(doc(c.entry + R"(,{"kty":"RSA","kid":"after","n":"AQAB","e":"AQAB"})"));
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        // A kept entry comes first and its neighbour last, so front and back below also check that
        // document order survives.
        ASSERT_EQ(parsed->size(), c.kept ? 2u : 1u);
        EXPECT_EQ(parsed->back().kid, "after");
        if (c.kept) {
            EXPECT_EQ(parsed->front().kid, c.kept->first);
            EXPECT_EQ(parsed->front().alg, c.kept->second);
        }
        bool warned = false;
        for (const auto& e : logs.events())
            if (e.level == log::Level::Warn) warned = true;
        // Compared in both directions: a silently skipped entry must not warn, and a case with a
        // warning must also match its exact text and target.
        EXPECT_EQ(warned, c.warning.has_value());
        if (c.warning) {
            EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, *c.warning));
        }
    }
}

// Different fills for x and y would expose swapped coordinates. The expected point has 1 + 32 + 32
// = 65 bytes.
TEST(JwkSet, EcPointIsTheUncompressedForm) {
    auto parsed = parse_jwks(doc(fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}","y":"{}"}})", b64u(32, 0xAA),
                                             b64u(32, 0xBB))));
    ASSERT_TRUE(parsed.has_value());
    Bytes point{0x04};
    point.insert(point.end(), 32, 0xAA);
    point.insert(point.end(), 32, 0xBB);
    EXPECT_EQ(parsed->at(0).key, point);
}

TEST(JwkSet, MalformedDocumentsFailWholeWithThePosition) {
    struct Case {
        std::string body;
        std::string error;
    };
    // Columns count the characters read when the error is found. The null kid ends at column 32, a
    // map in place of the array is noticed after 8 characters, before its brace, and a top-level
    // array is refused at 0. The "parse error: " prefix comes from to_string, not from the reader.
    const Case cases[] = {
        {R"({"keys":[{"kty":"RSA","kid":null}]})",
         "parse error: invalid type: null, expected a string at line 1 column 32"},
        {R"({"other":1})", "parse error: missing field `keys` at line 1 column 11"},
        {R"({"keys":[],"keys":[]})", "parse error: duplicate field `keys` at line 1 column 18"},
        {R"({"keys":[{"kid":"a"}]})", "parse error: missing field `kty` at line 1 column 20"},
        {R"({"keys":[{"kty":7}]})", "parse error: invalid type: integer `7`, expected a string at line 1 column 17"},
        {R"({"keys":{}})", "parse error: invalid type: map, expected a sequence at line 1 column 8"},
        {R"({"keys":[]} [])", "parse error: trailing characters at line 1 column 13"},
        {"[]", "parse error: invalid type: sequence, expected struct JwksResponse at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_jwks(c.body);
        ASSERT_FALSE(parsed.has_value()) << c.body;
        EXPECT_EQ(parsed.error().to_string(), c.error) << c.body;
    }
    // A document with no usable key is a success with no keys.
    auto empty = parse_jwks(R"({"keys":[{"kty":"oct"}],"extra":{"x":[1]}})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::jwks
