/*
 * Language selection is checked from the caller's side: tables of inputs go through
 * load_lang_pack, find_lang_code and next_lang_code, and the results are compared as whole packs,
 * whole error messages or positions. Tests that need real files use a fixture that gives them
 * their own directory and removes it afterwards. One of them also moves the process into that
 * directory, so it has to move back before its assertions run.
 */
#include "lang/lang_select.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vantrel::lang {
namespace {

TEST(LoadLangPack, CodesGiveBuiltinPacksWhateverTheirCaseAndSurroundingSpace) {
    struct Case {
        std::string input;
        // A function pointer, so a row only names its pack; the pack is built when the row is
        // compared.
        LangPack (*expected)();
    };
    const Case cases[] = {
        {"", &LangPack::ru},         {"   ", &LangPack::ru},     {"\n\t", &LangPack::ru},
        {"ru", &LangPack::ru},       {"RU", &LangPack::ru},      {"rU", &LangPack::ru},
        {"en", &LangPack::en},       {" EN\n", &LangPack::en},   {"\u3000en\u00A0", &LangPack::en},
        {"zh", &LangPack::zh},       {"cn", &LangPack::zh},      {"CN", &LangPack::zh},
        {"es", &LangPack::es},       {"De", &LangPack::de},      {"\tfr ", &LangPack::fr},
    };
    for (const Case& c : cases) {
        auto pack = load_lang_pack(c.input);
        // The streamed operands are evaluated only when the assertion fails, so error() is not
        // called on a result that holds a pack.
        ASSERT_TRUE(pack) << testing::PrintToString(c.input) << ": " << pack.error();
        EXPECT_EQ(*pack, c.expected()) << testing::PrintToString(c.input);
    }
}

// Anything that is no code is a path, kept in its case with its inner blanks, trimmed at
// the ends only; without such a file the read fails and names that path.
TEST(LoadLangPack, OtherTextsArePathsAndMissingFilesFailToRead) {
    struct Case {
        std::string input;
        std::string path;
    };
    // Relative names are looked up in the working directory, so these rows hold only while it has
    // no such entries. "ruu" shows that a code must match in full, not as a prefix.
    const Case cases[] = {
        {"english", "english"},
        {"it", "it"},
        {"./ru", "./ru"},
        {"ruu", "ruu"},
        {"ＥＮ", "ＥＮ"},  // full-width letters fold to nothing ASCII
        {"  My Pack.JSON \n", "My Pack.JSON"},
        {"/nonexistent-vantrel-dir/pack.json", "/nonexistent-vantrel-dir/pack.json"},
    };
    for (const Case& c : cases) {
        auto pack = load_lang_pack(c.input);
        ASSERT_FALSE(pack) << c.input;
        EXPECT_EQ(pack.error(), "Failed to read language pack " + c.path + ": No such file or directory");
    }
}

class LangPackFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vantrel_lang_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = (dir_ / name).string();
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(LangPackFile, AFolderOrNonUtf8FileFailsToRead) {
    std::string folder = dir_.string();
    auto pack = load_lang_pack(folder);
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error(), "Failed to read language pack " + folder + ": Is a directory");

    // The byte FC never occurs in UTF-8. The encoding is checked before parsing, hence "Failed to
    // read" and not "Failed to parse".
    std::string latin1 = write("latin1.json", "{\"tab_users\": \"Benutzer\xFC\"}");
    pack = load_lang_pack(latin1);
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error(), "Failed to read language pack " + latin1 + ": stream did not contain valid UTF-8");
}

// A file named like a code is never read by that bare name: the code wins.
TEST_F(LangPackFile, ACodeNeverReadsTheFileOfThatName) {
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    write("en", "not json at all");
    auto pack = load_lang_pack("en");
    // Restored before the assertions because a failing ASSERT leaves the test at once, and
    // TearDown would then remove the directory the process still stands in.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(pack);
    EXPECT_EQ(*pack, LangPack::en());
}

TEST(FindLangCode, PositionsAmongTheBuiltinCodes) {
    struct Case {
        std::string input;
        std::optional<std::size_t> position;
        std::string_view next;  // where the Settings row steps from it
    };
    // The wrap is the "fr" row: (5 + 1) % 6 is 0, so "ru" follows. "cn" loads Chinese but has no
    // position, so stepping from it starts over at "ru".
    const Case cases[] = {
        {"ru", 0, "en"},          {"EN", 1, "zh"},          {" en ", 1, "zh"},
        {"\u3000en", 1, "zh"},    {"zh", 2, "es"},          {"Es", 3, "de"},
        {"de", 4, "fr"},          {"fr", 5, "ru"},          {"cn", std::nullopt, "ru"},
        {"", std::nullopt, "ru"}, {"/tmp/pack.json", std::nullopt, "ru"},
        {"ＥＮ", std::nullopt, "ru"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_lang_code(c.input), c.position) << testing::PrintToString(c.input);
        EXPECT_EQ(next_lang_code(c.input), c.next) << testing::PrintToString(c.input);
    }
}

}  // namespace
}  // namespace vantrel::lang
