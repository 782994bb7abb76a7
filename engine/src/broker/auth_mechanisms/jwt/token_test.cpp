/*
 * Runs tables of tokens, headers, claims and times through the four parsing and checking
 * functions, one function to a test, without checking a signature. Segments are built with the
 * base64url encoder, so a row breaks just the rule it names. An empty optional in a row stands for
 * the plain outcome: no error in the split and time tables, an unreadable record in the header
 * table. Refused tokens are compared by display text, which pins the order of the checks as well
 * as the wording.
 */
#include "broker/auth_mechanisms/jwt/token.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "crypto/digest.hpp"
#include "encoding/base64.hpp"

namespace quenlo::broker::auth_mechanisms::jwt {
namespace {

// The result is a view, so the text must outlive it. The literals and table strings used here do.
std::span<const std::uint8_t> bytes(std::string_view s) { return crypto::bytes_of(s); }

TEST(JwtToken, SplitChecksUtf8ThenPiecesThenEachSegment) {
    const std::string h = encoding::base64url_encode("{\"alg\":\"HS256\"}");
    const std::string p = encoding::base64url_encode("{\"sub\":\"a\"}");
    struct Case {
        std::string token;
        std::optional<std::string> error;  // display text, none = accepted
    };
    // Where a token breaks two rules, the expected text shows which check comes first: "\xff.x"
    // has a bad byte and only two pieces, and is reported as not UTF-8.
    const Case cases[] = {
        {h + "." + p + ".c2ln", std::nullopt},
        {h + "." + p + "=.c2ln", std::nullopt},           // padding may be present
        {h + "." + p + ".", std::nullopt},                // empty signature segment
        {h + "." + p, "invalid JWT format: expected 3 parts"},
        {h + "." + p + ".c2ln.x", "invalid JWT format: expected 3 parts"},
        {h + ".abcde.c2ln", "invalid JWT format: invalid base64"},  // 5 chars: length 1 mod 4
        {"\xff." + p + ".c2ln", "invalid JWT format: not UTF-8"},
        {"\xff.x", "invalid JWT format: not UTF-8"},      // UTF-8 is checked before the pieces
        {h + "." + p + ".c2l*", "invalid JWT format: invalid base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto parts = split_token(bytes(c.token));
        if (!c.error) {
            ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
            // Everything before the last dot is expected byte for byte. In the row with "=" after
            // the payload the signing input keeps that "=", because a signature covers the
            // segments as sent and not a re-encoded form.
            EXPECT_EQ(parts->signing_input, c.token.substr(0, c.token.rfind('.')));
        } else {
            ASSERT_FALSE(parts.has_value());
            EXPECT_EQ(parts.error().to_string(), *c.error);
        }
    }
}

TEST(JwtToken, HeaderNeedsAlgAsTextAndIgnoresTheRest) {
    struct Case {
        std::string_view json;
        std::optional<JwtHeader> header;
    };
    // White space around the object is accepted, while any other trailing text, an array at the
    // top or a repeated `alg` loses the whole header. A null `kid` reads as none, but a null `alg`
    // fails because that member is required.
    const Case cases[] = {
        {R"({"alg":"RS256","kid":"k1","typ":"JWT"})", JwtHeader{"RS256", "k1"}},
        {R"( {"alg":"none","kid":null} )", JwtHeader{"none", std::nullopt}},
        {R"({"alg":"HS256","x":[1,{"y":2}]})", JwtHeader{"HS256", std::nullopt}},
        {R"({"typ":"JWT"})", std::nullopt},                   // alg required
        {R"({"alg":null})", std::nullopt},
        {R"({"alg":256})", std::nullopt},
        {R"({"alg":"HS256","alg":"none"})", std::nullopt},    // named member twice
        {R"({"alg":"HS256","kid":7})", std::nullopt},
        {R"({"alg":"HS256"} x)", std::nullopt},
        {R"(["alg","HS256"])", std::nullopt},
        {"\xEF\xBB\xBF{\"alg\":\"HS256\"}", std::nullopt},  // a byte-order mark is not white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Compares whole optionals, so a refusal, a wrong `alg` and a stray `kid` all show up in
        // this one check.
        EXPECT_EQ(read_jwt_header(bytes(c.json)), c.header);
    }
}

TEST(JwtToken, ClaimsAreTypedStrictlyAndTheRestGoesToExtra) {
    // `exp` is 2^64-1, the largest value the field can hold. "n" is repeated because a repeat is
    // allowed among the extra members, and "email2" only resembles a named claim.
    const auto claims = read_jwt_claims(bytes(
        R"({"sub":"alice","iss":"https://idp","aud":"mqtt","exp":18446744073709551615,"nbf":0,)"
        R"("email":"a@x","roles":["r1","r2"],"groups":[],"tenant":{"id":"t1"},"n":1,"n":2,"email2":null})"));
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->sub, "alice");
    EXPECT_EQ(claims->iss, "https://idp");
    EXPECT_EQ(claims->aud, "mqtt");
    EXPECT_EQ(claims->exp, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(claims->nbf, 0u);
    EXPECT_EQ(claims->email, "a@x");
    EXPECT_EQ(claims->roles, (std::vector<std::string>{"r1", "r2"}));
    // An empty array stays a present, empty list. It is not turned into an absent claim.
    EXPECT_EQ(claims->groups, std::vector<std::string>{});
    // Three names are left over: "tenant", "n" (counted once although given twice) and "email2",
    // whose null is kept as a value. For a named claim null would mean absent.
    ASSERT_EQ(claims->extra.size(), 3u);
    EXPECT_TRUE(claims->extra.at("tenant").is_object());
    EXPECT_EQ(claims->extra.at("n"), json::Value(json::Number::from_unsigned(2)));  // later value wins
    EXPECT_TRUE(claims->extra.at("email2").is_null());

    // 18446744073709551616 is 2^64, one more than fits. `sub` given as null and then as "b" still
    // counts as given twice, so null does not free the name for a second use.
    const std::string_view unreadable[] = {
        R"({"exp":1.5E9})",          R"({"exp":1500000000.0})", R"({"exp":-1})",
        R"({"exp":"1500000000"})",   R"({"exp":18446744073709551616})",
        R"({"aud":["mqtt"]})",       R"({"roles":["a",1]})",    R"({"roles":["a",null]})",
        R"({"groups":"g"})",         R"({"sub":"a","sub":"b"})", R"({"sub":null,"sub":"b"})",
        R"({"sub":"a"}{)",           R"({"sub":"a",})",          "",
    };
    for (auto text : unreadable) EXPECT_FALSE(read_jwt_claims(bytes(text)).has_value()) << text;

    const auto nulls = read_jwt_claims(bytes(R"({"sub":null,"exp":null,"roles":null})"));
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->sub || nulls->exp || nulls->roles);
}

TEST(JwtToken, TimeClaimsHonourSkewAtTheBoundaryAndSaturate) {
    constexpr std::uint64_t now = 1'700'000'000;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::optional<std::uint64_t> exp, nbf;
        std::uint64_t now, skew;
        std::optional<JwtError::Kind> error;
    };
    using K = JwtError::Kind;
    // With skew 30, an `exp` of now - 30 gives a sum equal to now and still passes, while now - 31
    // gives now - 1 and has expired. In the same way an `nbf` of now + 30 passes and now + 31 does
    // not. In the row with now = max - 5 and skew 10, a wrapping sum would give 4 and make `nbf` =
    // max look far in the future.
    const Case cases[] = {
        {now - 30, {}, now, 30, {}},
        {now - 31, {}, now, 30, K::TokenExpired},
        {now, {}, now, 0, {}},
        {now - 1, {}, now, 0, K::TokenExpired},
        {now + 60, now + 30, now, 30, {}},
        {now + 60, now + 31, now, 30, K::TokenNotYetValid},
        {{}, {}, now, 30, K::MissingClaim},
        {max, {}, now, max, {}},          // exp + skew saturates: never expired
        {max, max, max - 5, 10, {}},      // now + skew saturates: nbf = max is not in the future
        {0, {}, max, max, {}},
        {now + 1, {}, now, max, {}},
    };
    for (const auto& c : cases) {
        JwtClaims claims;
        claims.exp = c.exp;
        claims.nbf = c.nbf;
        auto r = check_time_claims(claims, c.now, c.skew);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, *c.error);
        }
    }
    // With neither time set, the missing `exp` is the error, so a token without an expiry is
    // refused and not treated as endless.
    JwtClaims none;
    EXPECT_EQ(check_time_claims(none, now, 0).error().to_string(), "missing required claim: exp");
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::jwt
