// The real program started as a child process: exit codes, standard output and standard
// error as a shell or a controlling host sees them.
#include "broker/config/broker_config.hpp"
#include "broker/config/compact_json.hpp"
#include "broker/tls_acceptor/test_certs.hpp"
#include "cli/help_text.hpp"
#include "cli/unavailable.hpp"
#include "config/settings.hpp"
#include "testing/child_process.hpp"
#include "testing/free_port.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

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

// The files the settings name are read by --check as a start reads them, never
// waiting for a writer nor reading without end: a device, a FIFO or a huge file
// is refused at once with an error naming it, in either form of the file.
TEST(ProgramEntry, CheckReadsTheNamedFilesBoundedAndNamesTheOneItRefuses) {
    using namespace std::chrono_literals;
    const auto dir = testing::scratch_dir("checkfiles");
    const quenlo::broker::tls_acceptor::testing::TestPki pki;
    ASSERT_TRUE(pki.ok);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = (dir / "huge.pem").string();
    std::filesystem::resize_file((testing::write_text_file(huge, ""), huge), (4u << 20) + 1);
    const std::string cert = pki.server_cert.string();
    const std::string key = pki.server_key_pkcs8.string();
    const std::string ca = pki.ca_cert.string();

    const auto app = [&](std::function<void(config::StandaloneBrokerConfig&)> change) {
        config::StandaloneBrokerConfig s;
        s.tls = {.enabled = true, .port = 8883, .certfile = cert, .keyfile = key, .cacertfile = ca};
        change(s);
        return s.serialize_pretty();
    };
    const auto engine = [&](std::function<void(quenlo::broker::config::BrokerConfig&)> change) {
        quenlo::broker::config::BrokerConfig c;
        c.tls_config = quenlo::broker::config::TlsConfig::make(cert, key);
        change(c);
        std::string text;
        EXPECT_TRUE(quenlo::broker::config::write_broker_config_json(c, text));
        return text;
    };
    using Engine = quenlo::broker::config::BrokerConfig;
    struct Case {
        const char* name;
        std::string file;
        std::string err;  // "": valid
    };
    const Case cases[] = {
        {"application form, good files", app([](auto&) {}), ""},
        {"certificate /dev/zero", app([](auto& s) { s.tls.certfile = "/dev/zero"; }),
         "Io(\"/dev/zero: not a regular file\")"},
        {"key a FIFO", app([&](auto& s) { s.tls.keyfile = fifo; }), "Io(\"" + fifo + ": not a regular file\")"},
        {"CA a FIFO", app([&](auto& s) { s.tls.verify_peer = true, s.tls.cacertfile = fifo; }),
         "Io(\"" + fifo + ": not a regular file\")"},
        {"CA too large", app([&](auto& s) { s.tls.verify_peer = true, s.tls.cacertfile = huge; }),
         "Io(\"" + huge + ": larger than 4194304 bytes\")"},
        {"engine form, good files", engine([](Engine&) {}), ""},
        {"engine certificate a FIFO", engine([&](Engine& c) { c.tls_config->cert_file = fifo; }),
         "Io(\"" + fifo + ": not a regular file\")"},
        {"engine password file /dev/zero",
         engine([](Engine& c) { c.auth_config = c.auth_config.with_password_file("/dev/zero"); }),
         "Configuration(\"Failed to read password file /dev/zero: not a regular file\")"},
        {"engine ACL file a FIFO", engine([&](Engine& c) { c.auth_config = c.auth_config.with_acl_file(fifo); }),
         "Configuration(\"Failed to read ACL file " + fifo + ": not a regular file\")"},
        // Receive Maximum 0 in CONNACK is a protocol error for every MQTT 5 client.
        {"engine receive maximum 0", engine([](Engine& c) { c.server_receive_maximum = 0; }),
         "Configuration(\"server_receive_maximum must be greater than 0\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_text_file(dir / "broker.json", c.file);
        // Bounded: a check that waits for the FIFO or reads /dev/zero fails here
        // instead of hanging the test.
        testing::ChildProcess check({testing::program_path(), "--check", "broker.json"},
                                    {.cwd = dir,
                                     .env_extra = {"XDG_RUNTIME_DIR=" + (dir / "xdg").string(),
                                                   "XDG_STATE_HOME=" + (dir / "state").string()},
                                     .stdin_pipe = false});
        const auto code = check.wait_exit(10s);
        ASSERT_TRUE(code) << "--check did not end";
        if (c.err.empty()) {
            EXPECT_EQ(*code, 0) << check.err();
            EXPECT_EQ(check.out(), "Конфиг валиден: broker.json\n");
        } else {
            EXPECT_EQ(*code, 1);
            EXPECT_TRUE(check.err().ends_with("Error: " + c.err + "\n")) << check.err();
        }
    }
    std::filesystem::remove_all(dir);
}

// A settings file that is there but cannot be read (a loop of links; a path
// through a file) refuses every start with the error --check gives, before
// anything is started: the defaults would be an open broker on every address.
// Only a path with nothing at it, a link to nothing included, starts on them.
TEST(ProgramEntry, ASettingsFileThatCannotBeReadRefusesEveryStart) {
    using namespace std::chrono_literals;
    const auto dir = testing::scratch_dir("unreadable");
    std::filesystem::create_symlink("b.json", dir / "a.json");
    std::filesystem::create_symlink("a.json", dir / "b.json");
    testing::write_text_file(dir / "file", "");
    // Should a start still take the defaults, it fails here, before it listens:
    // its runtime directory cannot be made where a file stands.
    const auto blocked = dir / "xdg";
    testing::write_text_file(blocked, "a file, not a directory");
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + blocked.string(),
                                          "XDG_STATE_HOME=" + (dir / "state").string(),
                                          "VANTREL_CTL_PORT=" + std::to_string(testing::free_port())};
    const auto start = [&](std::vector<std::string> args) {
        args.insert(args.begin(), testing::program_path());
        args.insert(args.end(), {"--socket", (dir / "v.ctl").string()});
        testing::ChildProcess p(std::move(args), {.cwd = dir, .env_extra = env, .stdin_pipe = false});
        const auto code = p.wait_exit(10s);
        return testing::Finished{code.value_or(-1), p.out(), p.err()};
    };
    const std::string loop = "Error: \"Не удалось прочитать конфиг a.json: Too many levels of symbolic links\"\n";
    const std::string through_a_file = "Error: \"Не удалось прочитать конфиг file/broker.json: Not a directory\"\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--check", "a.json"}, loop},
        {{"--headless", "-c", "a.json"}, loop},
        {{"-c", "a.json"}, loop},
        {{"--managed", "-c", "a.json"}, loop},
        {{"--tui", "-c", "a.json"}, loop},
        {{"--headless", "-c", "file/broker.json"}, through_a_file},
    };
    for (const Case& c : cases) {
        const auto got = start(c.args);
        EXPECT_EQ(got.code, 1) << c.args[0];
        EXPECT_EQ(got.err, c.err) << c.args[0];
    }

    // Nothing at the path: the defaults, whose start fails at the blocked folder.
    std::filesystem::create_symlink("nowhere.json", dir / "dangling.json");
    for (const std::string name : {"missing.json", "dangling.json"}) {
        const auto got = start({"--headless", "-c", name});
        EXPECT_EQ(got.code, 1) << name;
        EXPECT_NE(got.err.find("Не удалось создать runtime-каталог"), std::string::npos) << name << ": " << got.err;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::cli
