// How a read error shows itself: pointing into the document when it can.
#include "toml/read_error.hpp"

#include <gtest/gtest.h>

namespace quenlo::toml {
namespace {

TEST(TomlReadErrorTest, PointsIntoTheLineOrNamesTheKeys) {
    struct Case {
        ReadError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        // The carets stop at the end of the line a value starts on.
        {{"bad", Span{4, 15}, {"a"}, "a = [1,\n 2]\n"}, "TOML parse error at line 1, column 5\n  |\n1 | a = [1,\n  |     ^^^\nbad\n"},
        // A start past the end counts as the last byte: the final line feed.
        {{"eof", Span{40, 40}, {}, "x = 1\n"}, "TOML parse error at line 1, column 6\n  |\n1 | x = 1\n  |      ^\neof\n"},
        // A ten-line document widens the gutter.
        {{"ten", Span{9, 10}, {}, "\n\n\n\n\n\n\n\n\nk = v\n"},
         "TOML parse error at line 10, column 1\n   |\n10 | k = v\n   | ^\nten\n"},
        // Without the document or a position: the message and the key path.
        {{"no doc", Span{0, 1}, {"auth_config", "rate_limit"}, ""}, "no doc\nin `auth_config.rate_limit`\n"},
        {{"bare", std::nullopt, {}, "x = 1"}, "bare\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << c.error.message;
}

TEST(TomlReadErrorTest, KeysAreAddedOutermostFirstAndTheFirstPositionStays) {
    ReadError e{"m", std::nullopt, {}, {}};
    e = std::move(e).under_key("inner", Span{10, 12});
    e = std::move(e).under_key("outer", Span{0, 20});
    EXPECT_EQ(e.key_path, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(e.span, (Span{10, 12}));
}

}  // namespace
}  // namespace quenlo::toml
