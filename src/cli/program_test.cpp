/*
 * Drives the command line from arguments to exit code inside the test's own process. The fixture
 * gives each test a folder, builds a Host whose output and directories belong to the test, and
 * passes run_main's result through exit_code, so a case can compare the code, the standard output
 * and the error text. Several tests are tables of such cases. The daemon and interface cases are
 * picked to fail before a broker or a screen would start, so that they return instead of blocking.
 */
#include "cli/program.hpp"

#include "broker/config/compact_json.hpp"
#include "cli/help_text.hpp"
#include "config/settings.hpp"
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

// Binary mode keeps the bytes as written, so they compare exactly with serialised text. A file
// that cannot be opened gives an empty string rather than a failure.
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
        // The process id and the test name keep parallel runs apart. A folder left behind under
        // the same name is removed first, so a test starts from an empty one.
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
        // SetUp creates only dir_ itself; tmp, runtime and state are just names until a step makes
        // them. Host refers to `out` without owning it, so the stream has to outlive the call.
        Host host{.out = out, .consoles = consoles, .temp_dir = dir_ / "tmp", .runtime_dir = dir_ / "runtime", .state_dir = dir_ / "state"};
        const int code = exit_code(run_main(args, host), err);
        return {code, out.str(), err.str()};
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const std::string& text) const {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return path(name);
    }

    fs::path dir_;
};

TEST_F(Program, HelpVersionAndArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    // The order of arguments matters: `-h --local` prints the help because -h is met first, while
    // `--local --help` fails on --local. Of two bare file names the second is the one refused.
    const Case cases[] = {
        {{"--help"}, 0, help_text(), ""},
        {{"-h", "--local"}, 0, help_text(), ""},
        {{"-V"}, 0, version_line(), ""},
        {{"--local"}, 1, "", "Error: \"Неизвестный аргумент: --local\"\n"},
        {{"--local", "--help"}, 1, "", "Error: \"Неизвестный аргумент: --local\"\n"},
        {{"a.json", "b.json"}, 1, "", "Error: \"Неизвестный аргумент: b.json\"\n"},
        {{"--lang"}, 1, "", "Error: \"После --lang нужно указать ru|en|PATH\"\n"},
        {{"--socket"}, 1, "", "Error: \"После --socket нужно указать путь\"\n"},
        // No daemon knows the token of a file that does not exist.
        {{"ctl", "--socket", path("v.ctl"), "status"}, 1, "",
         "Error: \"Фоновый демон Vantrel не найден (проверены " + path("v.ctl") + " и /run/vantrel/vantrel.sock)\"\n"},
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
    // Without --lang the pack is the English one. The value is trimmed and its case ignored, so "
    // DE " has to give the same bytes as "de".
    const Case cases[] = {{{}, "en"}, {{"--lang", "ru"}, "ru"}, {{"--lang", " DE "}, "de"}};
    for (const Case& c : cases) {
        const std::string target = path("pack_" + c.code + ".json");
        std::vector<std::string> args = {"--export-lang", target, "--init", path("broker.json")};
        // The extra arguments go last, which also shows that --lang takes effect when it follows
        // the export path.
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
    // The pack has to be loaded before the target is written; otherwise a bad --lang would leave a
    // t.json behind.
    const Outcome unreadable = run({"--export-lang", path("t.json"), "--lang", missing_pack});
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_EQ(unreadable.err, "Error: \"Failed to read language pack " + missing_pack + ": No such file or directory\"\n");
    EXPECT_FALSE(fs::exists(path("t.json")));

    // Export does not create the target's folder, whereas --init does, so a missing folder is an
    // error here.
    const std::string in_missing_dir = path("no_dir/t.json");
    const Outcome unwritable = run({"--export-lang", in_missing_dir});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_EQ(unwritable.err, "Error: \"Failed to write " + in_missing_dir + ": No such file or directory\"\n");
    EXPECT_EQ(unwritable.out, "");
}

TEST_F(Program, InitWritesTheDefaultSettingsOverAnyFile) {
    const std::string target = write("broker.json", "old contents");
    // --init outranks --tui, so the run succeeds although `consoles` is false and the interface
    // would have refused to start.
    const Outcome got = run({"--init", target, "--tui"});
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, "Создан конфиг брокера: " + target + "\n");
    EXPECT_EQ(read_file(target), config::StandaloneBrokerConfig{}.serialize_pretty());

    // Missing folders are made on the way.
    const std::string nested = path("a/b/broker.json");
    // Here --init has no path of its own and uses the one from -c.
    EXPECT_EQ(run({"-c", nested, "--init"}).code, 0);
    EXPECT_TRUE(fs::exists(nested));
}

TEST_F(Program, InitFailsWhereTheFolderCannotBeMade) {
    // A plain file stands where the folder should be, so creating the folder fails. The message
    // names that folder, not the broker.json inside it.
    const std::string blocker = write("plain_file", "x");
    const Outcome got = run({"--init", blocker + "/broker.json"});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, "Error: \"Не удалось создать каталог " + blocker + ": Not a directory\"\n");
}

// Builds the text of an engine configuration: the defaults, altered by `change`, in the engine's
// own JSON form. A `change` that does nothing gives a valid file, and one that breaks a single
// field gives a file that can be read but not validated.
std::string engine_config_text(const std::function<void(quenlo::broker::config::BrokerConfig&)>& change) {
    quenlo::broker::config::BrokerConfig cfg;
    change(cfg);
    std::string text;
    EXPECT_TRUE(quenlo::broker::config::write_broker_config_json(cfg, text));
    return text;
}

// What "--check" says of each kind of file: the reader's message with its position for
// broken text, the settings check, the engine check, and success for both forms.
TEST_F(Program, CheckReportsWhatIsWrongOrThatTheFileIsValid) {
    struct Case {
        std::string name;
        std::optional<std::string> text;  // none: no file
        int code;
        std::string out;  // "{}" stands for the path
        std::string err;
    };
    const auto with_path = [](std::string s, const std::string& p) {
        // Only the first "{}" is replaced, and text without one comes back as it was, so messages
        // that name no path can share the table.
        if (auto at = s.find("{}"); at != std::string::npos) s.replace(at, 2, p);
        return s;
    };
    // In broken.json the third line is `  "mqtt_port": 18x3`: two spaces, an 11-character key, a
    // colon and a space fill columns 1 to 15, the digits 1 and 8 take 16 and 17, and the stray x
    // is at column 18. Messages held as plain text print in quotes, while an engine validation
    // error prints with its kind, as in Configuration("...").
    const Case cases[] = {
        {"defaults.json", config::StandaloneBrokerConfig{}.serialize_pretty(), 0, "Конфиг валиден: {}\n", ""},
        {"engine.json", engine_config_text([](auto&) {}), 0, "Конфиг валиден: {}\n", ""},
        {"missing.json", std::nullopt, 1, "",
         "Error: \"Не удалось прочитать конфиг {}: No such file or directory\"\n"},
        {"broken.json", "{\n  \"language\": \"en\",\n  \"mqtt_port\": 18x3\n}\n", 1, "",
         "Error: \"Ошибка разбора JSON в {}: expected `,` or `}` at line 3 column 18\"\n"},
        {"port0.json", "{\"mqtt_port\": 0}", 1, "", "Error: \"Порт MQTT не может быть 0\"\n"},
        {"engine_bad.json", engine_config_text([](auto& c) { c.max_clients = 0; }), 1, "",
         "Error: Configuration(\"max_clients must be greater than 0\")\n"},
        {"engine_unreadable.json", "{\"bind_addresses\": [\"nowhere\"]}", 1, "",
         "Error: \"Ошибка разбора BrokerConfig: "},
    };
    for (const Case& c : cases) {
        const std::string p = c.text ? write(c.name, *c.text) : path(c.name);
        const Outcome got = run({"--check", p});
        EXPECT_EQ(got.code, c.code) << c.name << ": " << got.err;
        EXPECT_EQ(got.out, with_path(c.out, p)) << c.name;
        // A prefix is enough because the engine_unreadable.json row gives only the start of its
        // message. An empty prefix matches any text, so the successful rows need the separate
        // check for empty output below.
        EXPECT_TRUE(got.err.starts_with(with_path(c.err, p))) << c.name << ": " << got.err;
        if (c.err.empty()) {
            EXPECT_EQ(got.err, "") << c.name;
        }
    }
}

// A check of application settings makes the derived files a start would make.
TEST_F(Program, CheckOfSettingsWritesTheDerivedFilesIntoTheRuntimeFolder) {
    // The runtime folder does not exist yet, so the check has to create it as well as the two
    // files.
    const std::string p = write("broker.json", config::StandaloneBrokerConfig{}.serialize_pretty());
    ASSERT_EQ(run({"--check", p}).code, 0);
    EXPECT_TRUE(fs::exists(dir_ / "runtime" / "passwords.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "runtime" / "acl.txt"));
}

TEST_F(Program, InterfaceWithoutTerminalAndDaemonFailAfterReadingTheirSettings) {
    const std::string settings = write("broker.json", config::StandaloneBrokerConfig{}.serialize_pretty());
    // The daemon translates these settings before it does anything else, and stops there.
    config::StandaloneBrokerConfig zero;
    // Serialising does not reject the zero, so the file can carry a port that the start then
    // refuses.
    zero.mqtt_port = 0;
    const std::string zero_port = write("zero.json", zero.serialize_pretty());
    const std::string broken = write("broken.json", "{");
    struct Case {
        std::vector<std::string> args;
        bool consoles;
        std::string err;
    };
    // The rows pin the order in interactive_step: settings, then language pack, then terminal. A
    // broken file or an absent pack is therefore reported even without a terminal. Under --attach
    // an absent settings file is no error, since defaults take its place, and the run gets as far
    // as the terminal check. With no mode flag and no terminals the run goes to the daemon, and
    // --headless goes there even with terminals.
    const Case cases[] = {
        {{"--tui", "-c", settings}, false, std::string(kTuiNeedsTerminal)},
        {{"--attach", "-c", path("absent.json")}, false, std::string(kTuiNeedsTerminal)},
        {{"--tui", "-c", settings, "--lang", path("absent_pack.json")}, false,
         "Failed to read language pack " + path("absent_pack.json") + ": No such file or directory"},
        {{"--tui", "-c", broken}, false, "Ошибка разбора JSON в " + broken + ": EOF while parsing an object at line 1 column 1"},
        {{"-c", zero_port}, false, "Порт MQTT не может быть 0"},
        {{"--headless", "-c", zero_port}, true, "Порт MQTT не может быть 0"},
        // Managed runs need the file.
        {{"--managed", "-c", path("absent.json")}, false,
         "Не удалось прочитать конфиг " + path("absent.json") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        const Outcome got = run(c.args, c.consoles);
        EXPECT_EQ(got.code, 1) << c.args[0];
        EXPECT_EQ(got.err, "Error: \"" + c.err + "\"\n") << c.args[0];
    }
}

}  // namespace
}  // namespace vantrel::cli
