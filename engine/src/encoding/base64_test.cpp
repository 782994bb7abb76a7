/*
 * Fixed tables pin the exact texts and error kinds of the codec, and a random round trip covers
 * longer inputs. The round trip alone would miss a mistake that encoder and decoder share, which
 * is what the fixed vectors are for. Table rows run under SCOPED_TRACE, so a failure names the
 * text it came from.
 */
#include "encoding/base64.hpp"

#include <random>

#include <gtest/gtest.h>

namespace quenlo::encoding {
namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, Rfc4648VectorsEncodeAndDecodeBothWays) {
    struct Case {
        std::string_view plain, standard, url;
    };
    // Lengths 0 to 6 meet each remainder modulo 3 at least twice. The last row consists of the
    // values 62 and 63, the two places where the alphabets differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(c.plain), c.standard);
        EXPECT_EQ(base64url_encode(c.plain), c.url);
        auto std_decoded = base64_decode(c.standard);
        ASSERT_TRUE(std_decoded.has_value());
        EXPECT_EQ(text_of(*std_decoded), c.plain);
        auto url_decoded = base64url_decode(c.url);
        ASSERT_TRUE(url_decoded.has_value());
        EXPECT_EQ(text_of(*url_decoded), c.plain);
    }
}

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalText) {
    using K = Base64Error::Kind;
    struct Case {
        std::string_view text;
        K kind;
    };
    // The length is checked before the characters, so "Zm9v\n" with its five characters counts as
    // InvalidLength, not InvalidCharacter.
    const Case cases[] = {
        {"Zg", K::InvalidLength},        // completion required
        {"Zg=", K::InvalidLength},
        {"Zm9vY", K::InvalidLength},
        {"Zh==", K::TrailingBits},       // "h" leaves a set bit behind the byte
        {"Zm9=", K::TrailingBits},
        {"Zm8=Zm8=", K::InvalidPadding}, // "=" in the middle
        {"====", K::InvalidPadding},
        {"Z===", K::InvalidPadding},
        {"Zm9v\n", K::InvalidLength},
        {"Zm 9", K::InvalidCharacter},   // no white space
        {"Zm-_", K::InvalidCharacter},   // URL alphabet is not the standard one
        {"Zm9\xC3", K::InvalidCharacter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64_decode(c.text);
        // Must stop the test here: reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
    }
    // The table compares kinds only; this line also covers the reported offset, the space at index
    // 2.
    EXPECT_EQ(base64_decode("Zm 9").error().to_string(), "invalid character at offset 2");
}

TEST(Base64, UrlDecodingCompletesPaddingButStaysStrict) {
    struct Case {
        std::string_view text;
        bool ok;
        std::string_view plain;
    };
    // "Z=g" is completed to "Z=g=". Only the last "=" is cut as padding, so the one at index 1 is
    // refused.
    const Case cases[] = {
        {"Zg", true, "f"},       {"Zg==", true, "f"},   {"Zm8", true, "fo"},   {"Zm8=", true, "fo"},
        {"Zm9vY", false, ""},    // length 1 modulo 4
        {"Zh", false, ""},       // trailing bits
        {"Zg=", true, "f"},      // completed to "Zg=="
        {"Z=g", false, ""},      // completion cannot repair misplaced padding
        {"-_-_", true, "\xfb\xff\xbf"},
        {"a.b", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64url_decode(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        // Refused rows hold no value to dereference, and their empty `plain` is just a filler.
        if (c.ok) {
            EXPECT_EQ(text_of(*r), c.plain);
        }
    }
}

TEST(Base64, RandomBytesRoundTripInBothAlphabets) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 70; ++len) {
        Bytes bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        auto standard = base64_decode(base64_encode(bytes));
        auto url = base64url_decode(base64url_encode(bytes));
        ASSERT_TRUE(standard.has_value());
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(*standard, bytes);
        EXPECT_EQ(*url, bytes);
    }
}

}  // namespace
}  // namespace quenlo::encoding
