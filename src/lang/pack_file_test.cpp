/*
 * Pins down what the pack parser accepts and refuses, using JSON texts written out or built from
 * the built-in packs. Accepted texts are compared as whole packs, so a field that wrongly changed
 * shows up as well as one that wrongly stayed; refused texts are compared by the whole message,
 * line and column included. The builders walk lang_fields(), which lets the full-size cases follow
 * the field table instead of repeating it. Object form, array form and the first character of the
 * text are covered in turn, and a last fixture goes through load_lang_pack with files on disk.
 */
#include "lang/pack_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "broker/config/json_text.hpp"
#include "lang/lang_export.hpp"
#include "lang/lang_select.hpp"

namespace vantrel::lang {
namespace {

using quenlo::broker::config::append_json_string;

// The compact JSON form of one field's value in `pack`.
std::string value_json(const LangPack& pack, const LangField& f) {
    // Written without any blanks between tokens, which lets tests work out an expected column from
    // the size of the text built so far.
    std::string out;
    if (f.kind == FieldKind::Text) {
        append_json_string(out, pack.*f.text);
        return out;
    }
    out += '[';
    for (const std::string& line : pack.*f.lines) {
        // The opening bracket alone makes the size 1, so the first line gets no comma. An empty
        // first line still adds its two quotes, so the second line gets one.
        if (out.size() > 1) out += ',';
        append_json_string(out, line);
    }
    return out + "]";
}

// A pack file in array form holding the first `count` fields of `pack`.
std::string array_of(const LangPack& pack, std::size_t count) {
    // A count of 0 gives "[]". The count must not exceed kLangFieldCount, because it indexes
    // lang_fields() directly.
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ",";
        out += value_json(pack, lang_fields()[i]);
    }
    return out + "]";
}

LangPack ru_with(void (*edit)(LangPack&)) {
    // Starts from Russian because that is what the parser fills in for fields a file does not
    // give; the edit then states only what the file changes. Only lambdas without captures convert
    // to the function pointer.
    LangPack p = LangPack::ru();
    edit(p);
    return p;
}

TEST(PackFileObject, MembersReplaceTheirFieldsAndTheRestIsRussian) {
    struct Case {
        std::string name;
        std::string json;
        LangPack expected;
    };
    const Case cases[] = {
        {"empty object", "{}", LangPack::ru()},
        {"blank-surrounded empty object", " \r\n\t{ \n } \n", LangPack::ru()},
        {"one member", R"({"tab_users":" F3 Users "})", ru_with([](LangPack& p) { p.tab_users = " F3 Users "; })},
        {"escaped key names the same field", R"({"tab\u005fusers":"x"})",
         ru_with([](LangPack& p) { p.tab_users = "x"; })},
        {"key differing in case is passed over", R"({"Tab_settings":"x"})", LangPack::ru()},
        {"empty text and empty list stay empty", R"({"tab_help":"","help_lines":[]})",
         ru_with([](LangPack& p) {
             p.tab_help = "";
             p.help_lines.clear();
         })},
        {"unknown keys with any values, twice", R"({"zz":{"a":[{"b":[1,-2.5e3,{}]},null,true]},"tab_users":"x","zz":"again"})",
         ru_with([](LangPack& p) { p.tab_users = "x"; })},
        {"string escapes decode", R"({"tab_users":"a\"b\\c\/d\n\u00e9\ud83d\udcbe"})",
         ru_with([](LangPack& p) { p.tab_users = "a\"b\\c/d\né💾"; })},
        {"lists keep file order", "{ \"about_lines\" : [ \"b\" , \"a\" , \"\" ] }",
         ru_with([](LangPack& p) { p.about_lines = {"b", "a", ""}; })},
    };
    for (const Case& c : cases) {
        auto pack = parse_lang_pack(c.json);
        ASSERT_TRUE(pack) << c.name << ": " << pack.error();
        EXPECT_EQ(*pack, c.expected) << c.name;
    }
}

TEST(PackFileObject, AllKeysInAnyOrderReplaceEveryField) {
    const LangPack de = LangPack::de();
    std::string forward = "{", backward = "{";
    for (std::size_t i = 0; i < kLangFieldCount; ++i) {
        const LangField& f = lang_fields()[i];
        // The mirror position: i = 0 takes the last field, so the second text holds the same
        // members in reverse. Both must give the same pack, which shows that members are placed by
        // key and not by order.
        const LangField& r = lang_fields()[kLangFieldCount - 1 - i];
        if (i > 0) forward += ",", backward += ",";
        forward += "\"" + std::string(f.key) + "\":" + value_json(de, f);
        backward += "\"" + std::string(r.key) + "\":" + value_json(de, r);
    }
    for (const std::string& json : {forward + "}", backward + "}"}) {
        auto pack = parse_lang_pack(json);
        ASSERT_TRUE(pack) << pack.error();
        EXPECT_EQ(*pack, de);
    }
}

TEST(PackFileObject, ExportedTemplatesReadBackUnchanged) {
    LangPack odd = LangPack::en();
    odd.about_lines.clear();
    // Quotes, a tab, a backslash and a control character need escaping in JSON, so this text
    // survives only if the writer's escapes and the reader's decoding agree. The cleared list
    // above checks that an empty list is exported as empty and not refilled with Russian.
    odd.tab_users = "\"quoted\"\t\\ \x01";
    odd.help_lines = {"", "  "};
    for (const LangPack& pack : {LangPack::ru(), LangPack::en(), LangPack::zh(), LangPack::es(), LangPack::de(),
                                 LangPack::fr(), odd}) {
        auto back = parse_lang_pack(serialize(pack));
        ASSERT_TRUE(back) << back.error();
        // The text printed on failure tells the packs apart by language, except that the edited
        // pack keeps the English tab_settings and prints the same as the English one.
        EXPECT_EQ(*back, pack) << pack.tab_settings;
    }
    // A pack read from a partial file exports all 187 keys, Russian where the file gave none.
    auto partial = parse_lang_pack(R"({"tab_users":"x"})");
    ASSERT_TRUE(partial);
    auto again = parse_lang_pack(serialize(*partial));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, ru_with([](LangPack& p) { p.tab_users = "x"; }));
}

struct Refusal {
    std::string json;
    std::string message;
};

// Returns void because ASSERT macros need that. A text that is wrongly accepted ends this table at
// once, since there is no error to compare; a wrong message is recorded and the next row still
// runs.
void expect_refusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        auto pack = parse_lang_pack(c.json);
        ASSERT_FALSE(pack) << c.json;
        EXPECT_EQ(pack.error(), c.message) << c.json;
    }
}

TEST(PackFileObject, RefusalsWithTheirPlace) {
    // A repeated key is reported without a position and placed after the end-of-object step. In
    // the first row the key's closing quote is column 28; a blank, a '}' or a line break behind it
    // is consumed by that step and moves the place on. A wrong list or object is placed at the
    // character before its bracket, which has only been peeked: in {"tab_settings":[]} the '[' is
    // column 17 and the message says 16. A wrong literal or number is read first and placed at its
    // last character.
    expect_refusals({
        {R"({"tab_users":"a","tab_users":"a"})", "duplicate field `tab_users` at line 1 column 28"},
        {R"({"tab_users":"a","tab_users" :"a"})", "duplicate field `tab_users` at line 1 column 29"},
        {R"({"tab_users":"a","tab_users":"b"})", "duplicate field `tab_users` at line 1 column 28"},
        // Neither the colon nor the value of the repeated member is looked at.
        {R"({"tab_users":"a","tab_users" 5)", "duplicate field `tab_users` at line 1 column 29"},
        {"{\"tab_users\":\"a\",\"tab_users\"\n", "duplicate field `tab_users` at line 2 column 0"},
        {R"({"tab_users":"a","tab_users"})", "duplicate field `tab_users` at line 1 column 29"},
        {R"({"tab_settings":null})", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"tab_settings":[]})", "invalid type: sequence, expected a string at line 1 column 16"},
        {"{\"tab_settings\":\n[]}", "invalid type: sequence, expected a string at line 2 column 0"},
        {R"({"tab_settings":{}})", "invalid type: map, expected a string at line 1 column 16"},
        {R"({"tab_settings":true})", "invalid type: boolean `true`, expected a string at line 1 column 20"},
        {R"({"tab_settings":-12})", "invalid type: integer `-12`, expected a string at line 1 column 19"},
        {R"({"tab_settings":2.5})", "invalid type: floating point `2.5`, expected a string at line 1 column 19"},
        {R"({"help_lines":[1]})", "invalid type: integer `1`, expected a string at line 1 column 16"},
        {R"({"help_lines":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 17"},
        {R"({"help_lines":null})", "invalid type: null, expected a sequence at line 1 column 18"},
        {R"({"help_lines":["a",]})", "trailing comma at line 1 column 20"},
        {R"({"help_lines":["a" "b"]})", "expected `,` or `]` at line 1 column 20"},
        {R"({"tab_settings":"a",})", "trailing comma at line 1 column 21"},
        {R"({"tab_settings" "a"})", "expected `:` at line 1 column 17"},
        {R"({"tab_settings":"a" "b"})", "expected `,` or `}` at line 1 column 21"},
        {R"({1:"a"})", "key must be a string at line 1 column 2"},
        {R"({"tab_settings":"a",1:"b"})", "key must be a string at line 1 column 21"},
        {R"({"tab_settings":nul})", "expected ident at line 1 column 20"},
        {R"({"tab_settings":x})", "expected value at line 1 column 17"},
        {R"({"tab_settings":"a\q"})", "invalid escape at line 1 column 20"},
        {R"({"zz":[1,{"a":tru]})", "expected ident at line 1 column 18"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"tab_settings\"", "EOF while parsing an object at line 1 column 15"},
        {"{\"tab_settings\":", "EOF while parsing a value at line 1 column 16"},
        {"{\"tab_settings\":\"a\",", "EOF while parsing a value at line 1 column 20"},
        {"{\"tab_settings\":\"ab", "EOF while parsing a string at line 1 column 19"},
        {"{\"help_lines\":[", "EOF while parsing a list at line 1 column 15"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  }", "trailing characters at line 3 column 3"},
    });
}

// A fault in the last of 187 members gives only the message: nothing read survives.
TEST(PackFileObject, FailureInTheLastMemberReturnsNoPack) {
    const LangPack en = LangPack::en();
    std::string json = "{";
    // Stops one short of the field count, leaving the last member to be written by hand with a
    // number in place of its text.
    for (std::size_t i = 0; i + 1 < kLangFieldCount; ++i) {
        json += "\"" + std::string(lang_fields()[i].key) + "\":" + value_json(en, lang_fields()[i]) + ",";
    }
    // The key with its quotes and colon is 14 bytes, so the 7 stands 15 places after the text
    // built so far. The sum works only because the whole text is on one line.
    std::size_t column = json.size() + std::string_view("\"picker_hint\":").size() + 1;
    json += "\"picker_hint\":7}";
    auto pack = parse_lang_pack(json);
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error(), "invalid type: integer `7`, expected a string at line 1 column " + std::to_string(column));
}

TEST(PackFileArray, ElementsFillFieldsByPositionAndTheRestIsRussian) {
    const LangPack fr = LangPack::fr();
    struct Case {
        std::string name;
        std::string json;
        LangPack expected;
    };
    const Case cases[] = {
        {"empty array", "[]", LangPack::ru()},
        {"blank-surrounded empty array", "\n[ \t]\r\n", LangPack::ru()},
        {"one string", R"(["x"])", ru_with([](LangPack& p) { p.tab_settings = "x"; })},
        {"empty text and empty list stay empty", R"(["","","","","","","","","","",[]])",
         ru_with([](LangPack& p) {
             // Valid only while the first ten fields are texts and the eleventh is help_lines, the
             // same layout the ten empty strings and the "[]" of this row rely on.
             for (std::size_t i = 0; i < 10; ++i) p.*lang_fields()[i].text = "";
             p.help_lines.clear();
         })},
        {"all 187", array_of(fr, kLangFieldCount), fr},
    };
    for (const Case& c : cases) {
        auto pack = parse_lang_pack(c.json);
        ASSERT_TRUE(pack) << c.name << ": " << pack.error();
        EXPECT_EQ(*pack, c.expected) << c.name;
    }
    // A prefix of the fields: those from the file, the rest Russian.
    auto half = parse_lang_pack(array_of(fr, 50));
    ASSERT_TRUE(half);
    LangPack expected = LangPack::ru();
    // Builds the expected pack without the parser: positions 0 to 49 come from French and the
    // others keep the Russian value. The kind decides which member pointer may be used, as in the
    // parser itself.
    for (std::size_t i = 0; i < 50; ++i) {
        const LangField& f = lang_fields()[i];
        if (f.kind == FieldKind::Text) {
            expected.*f.text = fr.*f.text;
        } else {
            expected.*f.lines = fr.*f.lines;
        }
    }
    EXPECT_EQ(*half, expected);
}

TEST(PackFileArray, RefusalsWithTheirPlace) {
    // Left open after the comma: one bracket and ten elements of four characters make 41, so
    // whatever is appended starts at column 42, where a list is due.
    std::string ten = R"(["a","a","a","a","a","a","a","a","a","a",)";
    std::string full = array_of(LangPack::en(), kLangFieldCount);
    // A complete array without its ']'. The array reader stops after the last field without
    // looking further, so what is appended here is judged by the end-of-array step. That is why an
    // extra element is "trailing characters" and not a type error, while a comma followed by ']'
    // is a "trailing comma".
    std::string full_open = full.substr(0, full.size() - 1);
    expect_refusals({
        {"[null]", "invalid type: null, expected a string at line 1 column 5"},
        {ten + "7]", "invalid type: integer `7`, expected a sequence at line 1 column 42"},
        {ten + "[\"a\",5]]", "invalid type: integer `5`, expected a string at line 1 column 47"},
        {R"([[]])", "invalid type: sequence, expected a string at line 1 column 1"},
        {R"(["a",])", "trailing comma at line 1 column 6"},
        {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        {R"(["a",x])", "expected value at line 1 column 6"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
        {"[\"a\",", "EOF while parsing a value at line 1 column 5"},
        {"[\"a", "EOF while parsing a string at line 1 column 3"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"[]]", "trailing characters at line 1 column 3"},
        {full_open + ",\"extra\"]", "trailing characters at line 1 column " + std::to_string(full_open.size() + 2)},
        {full_open + ", ]", "trailing comma at line 1 column " + std::to_string(full_open.size() + 3)},
        {full_open + ",", "trailing characters at line 1 column " + std::to_string(full_open.size() + 1)},
        {full_open + " x", "trailing characters at line 1 column " + std::to_string(full_open.size() + 2)},
        {full_open, "EOF while parsing a list at line 1 column " + std::to_string(full_open.size())},
        {full + " x", "trailing characters at line 1 column " + std::to_string(full.size() + 2)},
    });
}

TEST(PackFileArray, FailureAtTheLastPositionReturnsNoPack) {
    std::string json = array_of(LangPack::en(), kLangFieldCount - 1);
    json.pop_back();
    // A list where the last text is due: the place is the comma before the '['.
    std::size_t comma_column = json.size() + 1;
    // The first ']' closes the misplaced list and the second the array, so the text is well-formed
    // JSON and only the type of the last element is wrong.
    json += ",[]]";
    auto pack = parse_lang_pack(json);
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error(),
              "invalid type: sequence, expected a string at line 1 column " + std::to_string(comma_column));
}

TEST(PackFileTop, WhatTheFileStartsWith) {
    expect_refusals({
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct LangPack at line 1 column 3"},
        {"42", "invalid type: integer `42`, expected struct LangPack at line 1 column 2"},
        {"null", "invalid type: null, expected struct LangPack at line 1 column 4"},
        {"false", "invalid type: boolean `false`, expected struct LangPack at line 1 column 5"},
        {"nulx", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"\f{}", "expected value at line 1 column 1"},
    });
}

class PackFileLoad : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vantrel_pack_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(PackFileLoad, LoaderReadsFilesAndNamesThemInParseErrors) {
    std::string good = (dir_ / "Good Pack.json").string();
    std::ofstream(good) << "{\n  \"tab_users\": \" F3 Nutzer \"\n}\n";
    // The blanks around the path are trimmed while the one inside the file name must survive, or
    // the file would not be found. Trimming stops at the path: the text read from the file keeps
    // its own blanks.
    auto pack = load_lang_pack("  " + good + "\n");
    ASSERT_TRUE(pack) << pack.error();
    EXPECT_EQ(pack->tab_users, " F3 Nutzer ");
    EXPECT_EQ(pack->tab_settings, LangPack::ru().tab_settings);

    std::string bad = (dir_ / "bad.json").string();
    // A valid object followed by a stray comma on the next line, so the refusal comes from the
    // end-of-text check, and the position must pass through the loader's path prefix unchanged.
    std::ofstream(bad) << "{}\n,";
    auto refused = load_lang_pack(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to parse language pack " + bad + ": trailing characters at line 2 column 1");
}

}  // namespace
}  // namespace vantrel::lang
