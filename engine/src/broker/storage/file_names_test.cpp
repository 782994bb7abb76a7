#include "broker/storage/file_names.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::storage {
namespace {

TEST(FileNames, EncodeEscapesExactlyTheFourteenCharacters) {
    struct Case {
        std::string topic;
        std::string stem;
    };
    const Case cases[] = {
        {"plant/line:1/temp", "plant%2Fline%3A1%2Ftemp"},
        {"a%b", "a%25b"},
        {"#", "%23"},
        {"100%", "100%25"},
        {"x y", "x y"},
        {"$SYS/info", "%24SYS%2Finfo"},
        {std::string("a\0b", 3), "a%00b"},
        {"\"*+<>?\\|", "%22%2A%2B%3C%3E%3F%5C%7C"},
        {"\x01\x1f.~", "\x01\x1f.~"},        // control characters and dots are kept
        {"caf\xc3\xa9/\xe2\x82\xac", "caf\xc3\xa9%2F\xe2\x82\xac"},  // non-ASCII kept
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_file_name(c.topic), c.stem) << c.topic;
        EXPECT_EQ(decode_file_name(c.stem), c.topic) << c.stem;
    }
}

TEST(FileNames, DecodeIsLenientWithTextsTheEncoderNeverWrites) {
    struct Case {
        std::string stem;
        std::string text;
    };
    const Case cases[] = {
        {"%2f", "/"},
        {"%41", "A"},
        {"%+A", "\n"},
        {"%e9", "\xc3\xa9"},     // code point U+00E9
        {"%FF", "\xc3\xbf"},
        {"%", "%"},
        {"%4", "\x04"},          // one digit left at the end
        {"%G1", "%G1"},
        {"%%41", "%%41"},        // the second % is taken as part of the first escape
        {"%-1", "%-1"},
        {"%+", "%+"},
        {"a%\xc3\xa9z", "a%\xc3\xa9z"},  // a multi-byte character is one of the two taken
        {"%\xc3\xa9\xc3\xa9", "%\xc3\xa9\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_file_name(c.stem), c.text) << c.stem;
}

// A name that fits stays the escaped topic, to the last byte (250, as
// ".json" follows); one byte more, and the name is the topic's digest.
TEST(FileNames, RetainedNamesFitAFileNameWhateverTheTopic) {
    EXPECT_EQ(retained_file_stem(std::string(250, 'a')), std::string(250, 'a'));
    EXPECT_EQ(retained_file_stem(std::string(82, '/') + "a%"), encode_file_name(std::string(82, '/') + "a%"));
    for (const std::string& topic : {std::string(251, 'a'), std::string(84, '/'), std::string(65'535, 'x')}) {
        const std::string stem = retained_file_stem(topic);
        EXPECT_TRUE(is_digest_stem(stem));
        EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    }
    EXPECT_NE(retained_file_stem(std::string(251, 'a')), retained_file_stem(std::string(251, 'b')));
    EXPECT_EQ(retained_file_stem("#"), "%23");  // an escaped name never starts with "#"
    EXPECT_FALSE(is_digest_stem(std::string(65, 'a')));
}

}  // namespace
}  // namespace quenlo::broker::storage
