/*
 * Compares both overloads with literal output, using a table for text and single calls for owned
 * strings and numbers.
 */
#include "log/optional_debug.hpp"

#include <gtest/gtest.h>

namespace quenlo::log {
namespace {

TEST(OptionalDebug, Text) {
    struct Case {
        std::optional<std::string_view> value;
        const char* shown;
    };
    // An empty string is still a value and shows its quotes, unlike nullopt.
    const Case cases[] = {
        {std::nullopt, "None"},
        {"", R"(Some(""))"},
        {"alice", R"(Some("alice"))"},
        {R"(a"b\c)", R"(Some("a\"b\\c"))"},
        {"tab\there", "Some(\"tab\there\")"},  // controls are the log's to escape
    };
    for (const auto& c : cases) EXPECT_EQ(optional_debug(c.value), c.shown) << c.shown;
}

TEST(OptionalDebug, OwnedTextAndNumbers) {
    // The argument converts to an optional string_view; the temporary string lives until the
    // statement ends, so the view stays valid. The uint32_t cases widen to uint64_t in the same
    // way.
    EXPECT_EQ(optional_debug(std::optional<std::string>("bob")), R"(Some("bob"))");
    EXPECT_EQ(optional_debug(std::optional<std::string>()), "None");
    EXPECT_EQ(optional_debug(std::optional<std::uint32_t>(30)), "Some(30)");
    EXPECT_EQ(optional_debug(std::optional<std::uint32_t>(0)), "Some(0)") << "zero is a value";
    EXPECT_EQ(optional_debug(std::optional<std::uint32_t>()), "None");
}

}  // namespace
}  // namespace quenlo::log
