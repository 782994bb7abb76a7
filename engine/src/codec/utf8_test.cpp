#include "codec/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::codec {
namespace {

TEST(MqttUtf8, Table) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* error;  // nullptr: valid
    };
    const char* kNul = "Malformed packet: UTF-8 string contains a null character";
    const char* kBad = "Malformed packet: Invalid UTF-8 string";
    const Case cases[] = {
        {"", nullptr},
        {"sensors/room1/temperature", nullptr},
        {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", nullptr},  // 2, 3 and 4 byte forms
        {"\xEF\xBF\xBF", nullptr},                                  // U+FFFF: allowed, if unwise
        {"\xF4\x8F\xBF\xBF", nullptr},                              // U+10FFFF
        // NUL anywhere, inside and outside the eight-byte fast path
        {"\0abcdefghijk"s, kNul},
        {"abcdefg\0hijk"s, kNul},
        {"abcdefgh\0"s, kNul},
        {"abcdefghijklmno\0"s, kNul},
        {"\xC0\x80", kBad},  // overlong NUL
        // broken forms, some after a run of ASCII
        {"abcdefgh\xC3", kBad},
        {"abcdefghij\xED\xA0\x80", kBad},     // surrogate U+D800
        {"\xED\xBF\xBF", kBad},               // surrogate U+DFFF
        {"\xE0\x80\xAF", kBad},               // overlong
        {"\xF0\x80\x80\xAF", kBad},           // overlong
        {"\xF4\x90\x80\x80", kBad},           // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", kBad},       // five-byte form
        {"abcdefgh\x80", kBad},               // stray continuation byte
        {"\xE2\x82", kBad},                   // cut short
        {"\xE2\x28\xA1", kBad},               // bad continuation
    };
    for (const auto& c : cases) {
        auto r = check_mqtt_utf8(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error) << c.text;
        }
    }
}

}  // namespace
}  // namespace quenlo::codec
