// The real program started as a child process: exit codes, standard output and standard
// error as a shell or a controlling host sees them.
#include "cli/help_text.hpp"
#include "testing/child_process.hpp"

#include <gtest/gtest.h>

namespace vantrel::cli {
namespace {

using testing::run_program;

TEST(ProgramEntry, SmallModesPrintAndExit) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--help"}, 0, help_text(), ""},
        {{"--version"}, 0, version_line(), ""},
        {{"--local"}, 1, "", "Error: \"Неизвестный аргумент: --local\"\n"},
        {{"--export-lang"}, 1, "", "Error: \"После --export-lang нужно указать путь\"\n"},
    };
    for (const Case& c : cases) {
        const auto got = run_program(c.args);
        EXPECT_EQ(got.code, c.code) << c.args[0];
        EXPECT_EQ(got.out, c.out) << c.args[0];
        EXPECT_EQ(got.err, c.err) << c.args[0];
    }
}

}  // namespace
}  // namespace vantrel::cli
