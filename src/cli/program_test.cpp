#include "cli/program.hpp"

#include "cli/help_text.hpp"
#include "cli/unavailable.hpp"
#include "lang/lang_export.hpp"
#include "lang/lang_select.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the entry as the process would, with its own output streams and a scratch folder
// in place of the system temporary directory.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel_program_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Outcome {
        int code;
        std::string out;
        std::string err;
    };
    Outcome run(std::vector<std::string> args, bool consoles = false) {
        std::ostringstream out;
        std::ostringstream err;
        Host host{.out = out, .consoles = consoles, .temp_dir = dir_ / "tmp"};
        const int code = exit_code(run_main(args, host), err);
        return {code, out.str(), err.str()};
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(Program, HelpVersionAndArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--help"}, 0, help_text(), ""},
        {{"-h", "--local"}, 0, help_text(), ""},
        {{"-V"}, 0, version_line(), ""},
        {{"--local"}, 1, "", "Error: \"Неизвестный аргумент: --local\"\n"},
        {{"--local", "--help"}, 1, "", "Error: \"Неизвестный аргумент: --local\"\n"},
        {{"a.json", "b.json"}, 1, "", "Error: \"Неизвестный аргумент: b.json\"\n"},
        {{"--lang"}, 1, "", "Error: \"После --lang нужно указать ru|en|PATH\"\n"},
        {{"--socket"}, 1, "", "Error: \"После --socket нужно указать путь\"\n"},
        {{"ctl", "status"}, 1, "", "Error: \"" + std::string(kCtlUnavailable) + "\"\n"},
    };
    for (const Case& c : cases) {
        const Outcome got = run(c.args);
        EXPECT_EQ(got.code, c.code) << c.args[0];
        EXPECT_EQ(got.out, c.out) << c.args[0];
        EXPECT_EQ(got.err, c.err) << c.args[0];
    }
}

TEST_F(Program, ExportLangWritesThePackNamedByLangAndNothingElse) {
    struct Case {
        std::vector<std::string> extra;
        std::string code;
    };
    const Case cases[] = {{{}, "en"}, {{"--lang", "ru"}, "ru"}, {{"--lang", " DE "}, "de"}};
    for (const Case& c : cases) {
        const std::string target = path("pack_" + c.code + ".json");
        std::vector<std::string> args = {"--export-lang", target, "--init", path("broker.json")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome got = run(args);
        ASSERT_EQ(got.code, 0) << got.err;
        EXPECT_EQ(got.out, "Языковой пакет сохранён: " + target + "\n");
        EXPECT_EQ(read_file(target), lang::serialize(*lang::load_lang_pack(c.code)));
    }
    // "--init" came second and was not carried out.
    EXPECT_FALSE(fs::exists(path("broker.json")));
}

TEST_F(Program, ExportLangFailures) {
    const std::string missing_pack = path("no_such_pack.json");
    const Outcome unreadable = run({"--export-lang", path("t.json"), "--lang", missing_pack});
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_EQ(unreadable.err, "Error: \"Failed to read language pack " + missing_pack + ": No such file or directory\"\n");
    EXPECT_FALSE(fs::exists(path("t.json")));

    const std::string in_missing_dir = path("no_dir/t.json");
    const Outcome unwritable = run({"--export-lang", in_missing_dir});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_EQ(unwritable.err, "Error: \"Failed to write " + in_missing_dir + ": No such file or directory\"\n");
    EXPECT_EQ(unwritable.out, "");
}

}  // namespace
}  // namespace vantrel::cli
