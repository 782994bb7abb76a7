/*
 * Checks the registry with a codec that reverses its input: first the lookup and replacement by
 * name, then each way encode_payload can end, which is a payload passed unchanged, an encoded one
 * or an error.
 */
#include "client/payload/codec_registry.hpp"

#include <gtest/gtest.h>

#include "client/testing/reverse_codec.hpp"

namespace quenlo::client::payload {
namespace {

using testing::ReverseCodec;

codec::SharedBytes bytes(std::string_view text) { return codec::SharedBytes::copy_of(text); }

TEST(CodecRegistry, LooksCodecsUpByTheirExactName) {
    CodecRegistry registry;
    EXPECT_EQ(registry.get("reverse"), nullptr);  // empty
    auto first = std::make_shared<ReverseCodec>();
    registry.register_codec("reverse", first);
    // Pointers are compared, so this proves that the very object registered comes back.
    EXPECT_EQ(registry.get("reverse"), first);
    EXPECT_EQ(registry.get("Reverse"), nullptr);
    EXPECT_EQ(registry.get("reverse "), nullptr);
    auto second = std::make_shared<ReverseCodec>();
    registry.register_codec("reverse", second);  // replaces
    EXPECT_EQ(registry.get("reverse"), second);
}

TEST(CodecRegistry, EncodesWithTheDefaultCodecOnly) {
    struct Case {
        const char* name;
        std::optional<std::string> default_codec;
        const char* payload;
        const char* sent;                  // nullptr: the encoding fails
        std::optional<std::string> content_type;
    };
    // The first three cases reach the unchanged result by different routes: no name set, a name
    // without a codec, and a codec that declines. Each expects no content type.
    const Case cases[] = {
        {"no default codec", std::nullopt, "abc", "abc", std::nullopt},
        {"default not registered", "gzip", "abc", "abc", std::nullopt},
        {"the codec declines the payload", "reverse", "ab", "ab", std::nullopt},
        {"encoded", "reverse", "abc", "cba", "application/x-reverse"},
        {"the codec fails", "reverse", "bad", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodecRegistry registry;
        // Built with 3, the codec declines the two bytes of "ab" but reverses the three of "abc";
        // "bad" is long enough to be tried and then fails.
        registry.register_codec("reverse", std::make_shared<ReverseCodec>(3));
        registry.set_default_codec(c.default_codec);
        auto out = registry.encode_payload(bytes(c.payload));
        // A null sent marks the failing case, which has no payload to compare.
        if (!c.sent) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().to_string(), "Protocol error: unencodable");
            continue;
        }
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->payload.view(), c.sent);
        EXPECT_EQ(out->content_type, c.content_type);
    }
}

}  // namespace
}  // namespace quenlo::client::payload
