/*
 * Checks the exported template at three levels: its meaning through a separate JSON parser, its
 * exact layout line by line, and the file written to disk. The first two work on the serialized
 * text in memory. The file tests compare the bytes on disk with that same serialization, so they
 * depend on the layout tests for its correctness.
 */
#include "lang/lang_export.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel::lang {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline also returns a last line that has no line feed, and adds no empty line when there is
    // one. A trailing line feed is therefore invisible in the result and needs its own check.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// An independent JSON parser as the oracle: the template must be a JSON object whose
// members are the 187 fields in order with the pack's exact texts.
LangPack read_with_oracle(const std::string& text) {
    // The ordered variant keeps members as they stand in the text; the plain json type would sort
    // them by key and hide a wrong order.
    auto doc = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(doc.size(), kLangFieldCount);
    LangPack pack;
    std::size_t i = 0;
    for (auto& [key, value] : doc.items()) {
        const LangField& f = lang_fields()[i++];
        EXPECT_EQ(key, f.key);
        if (f.kind == FieldKind::Text) {
            pack.*f.text = value.get<std::string>();
        } else {
            pack.*f.lines = value.get<std::vector<std::string>>();
        }
    }
    return pack;
}

TEST(TemplateExport, EveryBuiltinPackWritesAll187KeysInOrderAndReadsBackEqual) {
    for (auto build : {&LangPack::ru, &LangPack::en, &LangPack::zh, &LangPack::es, &LangPack::de, &LangPack::fr}) {
        LangPack pack = build();
        std::string text = serialize(pack);
        EXPECT_EQ(read_with_oracle(text), pack) << pack.tab_settings;

        // One line per text, two per list plus one per line, and the two braces.
        auto lines = split_lines(text);
        std::size_t list_lines = pack.help_lines.size() + pack.about_lines.size() + pack.console_help_lines.size();
        // 184 texts take one line each, 3 lists take two lines each for their brackets, and the
        // braces add two: 184 + 6 + 2 = 192. This holds only while no list is empty, as an empty
        // one takes a single line.
        EXPECT_EQ(lines.size(), 192 + list_lines);
        EXPECT_EQ(lines.front(), "{");
        EXPECT_EQ(lines.back(), "}");
        EXPECT_FALSE(text.ends_with("\n"));
    }
}

TEST(TemplateExport, LayoutOfTextsAndLists) {
    LangPack pack = LangPack::en();
    // Emptied to reach the "[]" form, which then moves every later line up.
    pack.about_lines.clear();
    auto lines = split_lines(serialize(pack));
    const std::pair<std::size_t, std::string> expected[] = {
        {1, R"(  "tab_settings": " F4 Settings ",)"},
        {11, R"(  "help_lines": [)"},
        {12, R"(    "1. Navigation & Controls",)"},
        {18, R"(    "",)"},
        {35, R"(    "  • vantrel ctl shutdown — shut down the background daemon (if installed as a system service, OS autostart relaunches it on reboot).")"},
        {36, R"(  ],)"},
        // An empty list stays on its key's line.
        {73, R"(  "about_lines": [],)"},
        {lines.size() - 2, R"(  "picker_hint": "Enter: open | Backspace: up")"},
    };
    for (const auto& [at, line] : expected) {
        ASSERT_LT(at, lines.size());
        EXPECT_EQ(lines[at], line) << "line " << at;
    }
}

TEST(TemplateExport, StringEscapes) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {" F4 Настройки ", R"(" F4 Настройки ")"},
        {"Config: 💾 Save", R"("Config: 💾 Save")"},
        {"── Bridge ──", R"("── Bridge ──")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\path", R"("C:\\path")"},
        {" one\n two", R"(" one\n two")"},
        {"cr\rtab\t", R"("cr\rtab\t")"},
        {"\b\f", R"("\b\f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        {"", R"("")"},
    };
    for (const Case& c : cases) {
        LangPack pack;
        pack.tab_settings = c.text;
        auto lines = split_lines(serialize(pack));
        ASSERT_GT(lines.size(), 1u);
        EXPECT_EQ(lines[1], "  \"tab_settings\": " + c.json + ",");
    }
}

// Gives each test its own folder, named after the process and the test so that parallel runs don't
// share files, and deletes it with its content afterwards.
class TemplateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vantrel_export_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        // Stream buffer iterators copy every byte, including blanks and line feeds that formatted
        // reading would skip.
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path dir_;
};

TEST_F(TemplateFile, WritesTheChosenPackOrEnglish) {
    struct Case {
        std::optional<std::string> lang;
        // A pointer to the builder, so a pack is built only when its case runs.
        LangPack (*expected)();
    };
    // " RU " expects blanks around a code and its case to be ignored.
    const Case cases[] = {{std::nullopt, &LangPack::en}, {"de", &LangPack::de}, {" RU ", &LangPack::ru}};
    for (const Case& c : cases) {
        // Every case writes to the same path, so each later pack must fully replace the one
        // before.
        std::string path = (dir_ / "pack.json").string();
        auto done = export_template(c.lang, path);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(*done, "Языковой пакет сохранён: " + path);
        EXPECT_EQ(slurp(path), serialize(c.expected()));
    }
}

TEST_F(TemplateFile, TruncatesAnExistingFile) {
    std::string path = (dir_ / "pack.json").string();
    // The temporary stream is closed at the end of this statement, before the export opens the
    // file. Any "x" left behind the template would make the contents differ.
    std::ofstream(path) << std::string(100000, 'x');
    ASSERT_TRUE(export_template("en", path));
    EXPECT_EQ(slurp(path), serialize(LangPack::en()));
}

TEST_F(TemplateFile, FailuresWriteNothingAndSayWhy) {
    // The folder "no" is never created, and opening a file for writing doesn't create its parent
    // folders.
    std::string missing_dir = (dir_ / "no" / "pack.json").string();
    auto no_dir = export_template("en", missing_dir);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "Failed to write " + missing_dir + ": No such file or directory");

    std::string path = (dir_ / "pack.json").string();
    std::string source = (dir_ / "absent.json").string();
    auto bad_lang = export_template(source, path);
    ASSERT_FALSE(bad_lang);
    EXPECT_EQ(bad_lang.error(), "Failed to read language pack " + source + ": No such file or directory");
    // The pack is loaded before the target is opened, so a failed load must not even leave an
    // empty file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vantrel::lang
