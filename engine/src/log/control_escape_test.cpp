/*
 * Checks the escaping functions directly through a table, then checks through a captured event
 * that logging applies them to both message and field values.
 */
#include "log/control_escape.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quenlo::log {
namespace {

TEST(ControlEscape, Table) {
    struct Case {
        std::string_view name, in, out;
    };
    // The NUL row passes its length, 4, because a plain literal would end at the NUL. The split
    // literal in the C1 row stops "31" from being read as more hex digits.
    const Case cases[] = {
        {"plain text stays", "client-1 a/b", "client-1 a/b"},
        {"newline", "a\nINFO forged", "a\\nINFO forged"},
        {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
        {"escape sequence", "\x1b[2J", "\\x1b[2J"},
        {"NUL and DEL", std::string_view("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 control as UTF-8", "a\xc2\x9b" "31m", "a\\xc2\\x9b31m"},
        {"other UTF-8 stays", "caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
        {"a lone lead byte stays", "a\xc2", "a\xc2"},
        {"backslash stays", "a\\nb", "a\\nb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.in), c.out) << c.name;
        // A row whose text stays the same also expects has_controls to be false.
        EXPECT_EQ(has_controls(c.in), c.in != c.out) << c.name;
    }
}

TEST(ControlEscape, EveryEventReachesItsSinkEscaped) {
    Capture cap;
    QLOG_WARN("quenlo::test", "Client a\nWARN forged connected", {{"client_id", "x\x1b[31m"}, {"n", "1"}});
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].rendered(), "Client a\\nWARN forged connected client_id=x\\x1b[31m n=1");
}

}  // namespace
}  // namespace quenlo::log
