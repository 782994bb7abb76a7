// The real program started as a child process: exit codes, standard output and standard
// error as a shell or a controlling host sees them.
#include "cli/help_text.hpp"
#include "cli/unavailable.hpp"
#include "config/settings.hpp"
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

// Relative paths are taken from the working directory the program was started in.
TEST(ProgramEntry, InitWritesBrokerJsonInTheWorkingDirectory) {
    const auto dir = testing::scratch_dir("init");
    const auto plain = run_program({"--init"}, dir);
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.out, "Создан конфиг брокера: broker.json\n");
    EXPECT_EQ(testing::read_text_file(dir / "broker.json"), config::StandaloneBrokerConfig{}.serialize_pretty());

    // "--tui" after "--init" is no path, and no interface starts.
    std::filesystem::remove(dir / "broker.json");
    const auto with_tui = run_program({"--init", "--tui"}, dir);
    EXPECT_EQ(with_tui.code, 0) << with_tui.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "broker.json"));

    const auto named = run_program({"--init", "sub/my.json"}, dir);
    EXPECT_EQ(named.out, "Создан конфиг брокера: sub/my.json\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "my.json"));
    std::filesystem::remove_all(dir);
}

TEST(ProgramEntry, CheckOfABrokenFileNamesLineAndColumn) {
    const auto dir = testing::scratch_dir("check");
    testing::write_text_file(dir / "broker.json", "{\n  \"mqtt_port\": 1883,\n  \"language\" \"en\"\n}\n");
    const auto got = run_program({"--check"}, dir);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Error: \"Ошибка разбора JSON в broker.json: expected `:` at line 3 column 14\"\n");
    std::filesystem::remove_all(dir);
}

// Started from a script (no terminal on standard input and output) and with no mode
// option, the program goes the daemon's way, never the interface's.
TEST(ProgramEntry, WithoutTerminalsTheDefaultIsTheDaemon) {
    const auto dir = testing::scratch_dir("noterm");
    // Settings the daemon refuses at once, before it takes any port.
    config::StandaloneBrokerConfig settings;
    settings.mqtt_port = 0;
    testing::write_text_file(dir / "broker.json", settings.serialize_pretty());
    const auto got = run_program({}, dir);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, "Error: \"Порт MQTT не может быть 0\"\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::cli
