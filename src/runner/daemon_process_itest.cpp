// The real program as a daemon and as `vantrel ctl`, each its own process, on a
// control port of their own.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "broker/tls_acceptor/test_certs.hpp"
#include "config/settings.hpp"
#include "config/test_hashes.hpp"
#include "control/ctl_client.hpp"
#include "control/loopback.hpp"
#include "runner/daemon_state.hpp"
#include "runner/stop_deadline.hpp"
#include "test_support/small_tmpfs.hpp"
#include "test_support/write_gate.hpp"
#include "testing/child_process.hpp"

namespace vantrel::runner {
namespace {

// The program's test helpers, not those of the runner's own test headers
// (a batch may hold both).
namespace testing = vantrel::testing;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::program_path;

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::scratch_dir("daemon");
        port_ = testing::free_port();
        // Inherited by every program this test starts.
        ctl_port_env_.emplace(control::kControlPortVar, std::to_string(port_));
        // Whatever a daemon persists by default stays in this test's folder, and
        // so do the password and rules files each broker start derives: in a
        // folder shared with other tests, one start could read another's.
        state_env_.emplace("XDG_STATE_HOME", (dir_ / "state").string());
        runtime_env_.emplace("XDG_RUNTIME_DIR", xdg_runtime_dir().string());
        config::StandaloneBrokerConfig settings;
        settings.auto_start = false;
        testing::write_text_file(config_path(), settings.serialize_pretty());
    }
    void TearDown() override {
        runtime_env_.reset();
        state_env_.reset();
        ctl_port_env_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The default settings (retained messages kept, no storage_dir) but for the
    // broker, which listens on a free port of the loopback; that port.
    unsigned short default_broker_on_a_free_port() {
        const unsigned short mqtt_port = testing::free_port();
        config::StandaloneBrokerConfig settings;
        settings.bind_mode = config::BindMode::LocalOnly;
        settings.mqtt_port = mqtt_port;
        testing::write_text_file(config_path(), settings.serialize_pretty());
        return mqtt_port;
    }

    std::string config_path() const { return (dir_ / "broker.json").string(); }
    // XDG_RUNTIME_DIR of the programs this test starts.
    std::filesystem::path xdg_runtime_dir() const { return dir_ / "xdg"; }
    std::string token_path() const { return (dir_ / "v.ctl").string(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::unique_ptr<ChildProcess> start_daemon() {
        auto p = std::make_unique<ChildProcess>(
            std::vector<std::string>{program_path(), "--headless", "-c", config_path(), "--socket", token_path()});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = control::ctl_request(token_path(), control::request::Ping{});
            if (r && std::holds_alternative<control::response::Pong>(*r)) return p;
            if (!p->running()) break;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "the daemon did not come up: " << p->err();
        return p;
    }

    // `user import` of a file of `accounts` plain passwords, asked on a thread of
    // its own, which clears `importing` once its client has an answer or gives up.
    std::thread start_import(int accounts, std::atomic<bool>& importing) {
        std::string list;
        for (int i = 0; i < accounts; ++i) list += "user" + std::to_string(i) + ":password-" + std::to_string(i) + "\n";
        const auto users = dir_ / "users.txt";
        testing::write_text_file(users, list);
        return std::thread([this, users, &importing] {
            (void)control::ctl_request(token_path(), control::request::Exec{"user import " + users.string()});
            importing = false;
        });
    }

    // `vantrel ctl ARGS` with `input` on its standard input.
    testing::Finished ctl(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {program_path(), "ctl"});
        ChildProcess p(std::move(args));
        p.write_stdin(input);
        p.close_stdin();
        const auto code = p.wait_exit(15s);
        return {code.value_or(-1), p.out(), p.err()};
    }

    std::filesystem::path dir_;
    unsigned short port_ = 0;
    std::optional<testing::ScopedEnvVar> ctl_port_env_;
    std::optional<testing::ScopedEnvVar> state_env_;
    std::optional<testing::ScopedEnvVar> runtime_env_;
};

TEST_F(DaemonProcess, CtlCommandsSecondDaemonWrongTokenAndShutdown) {
    auto daemon = start_daemon();

    struct stat st {};
    ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto status = ctl({"--socket", token_path(), "status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out,
              "STOPPED (up 00:00:00) | MQTT: 1883 | WS: false (9001) | TLS: false (8883) | auth: false | bridge: false\n");

    auto stats = ctl({"--json", "stats", "--socket", token_path()});
    EXPECT_EQ(stats.code, 0) << stats.err;
    EXPECT_EQ(stats.out, "{\"lines\":[\"Clients: 0 (max 0, total 0) | rx/tx: 0/0 (0/s, 0/s) | ↓0B ↑0B\"],\"ok\":true}\n");

    auto failing = ctl({"--socket", token_path(), "set", "port", "0"});
    EXPECT_EQ(failing.code, 1);
    EXPECT_EQ(failing.out, "Ошибка: Ожидается порт 1..65535\n");
    EXPECT_EQ(failing.err, "Error: \"Команда завершилась с ошибкой\"\n");

    // A second daemon on the same token file is refused; the first keeps its token.
    const std::string token = testing::read_text_file(token_path());
    auto second = testing::run_program({"--headless", "-c", config_path(), "--socket", token_path()});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "Error: \"Демон Vantrel уже запущен (" + address() + ")\"\n");
    EXPECT_EQ(testing::read_text_file(token_path()), token);

    // A request with a wrong token is refused and changes nothing.
    const auto wrong = dir_ / "wrong.ctl";
    testing::write_text_file(wrong, "kvh_ABCDEFGHJKLMNPQRSTUVWXYZ");
    EXPECT_EQ(control::ctl_request(wrong, control::request::Shutdown{}),
              control::CtlResponse(control::response::Err{"invalid control token"}));
    auto refused = ctl({"--socket", wrong.string(), "shutdown"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Error: \"Фоновый демон Vantrel не найден (проверены " + wrong.string() +
                               " и /run/vantrel/vantrel.sock)\"\n");
    EXPECT_TRUE(daemon->running());

    auto piped = ctl({"--socket", token_path(), "-"}, "user add bob pw\nsave\nshutdown\nstatus\n");
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, "OK: добавлен пользователь 'bob'\nOK: saved " + config_path() + "\nOK: shutting down\n");

    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    const std::string saved = testing::read_text_file(config_path());
    EXPECT_NE(saved.find("\"username\": \"bob\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("$argon2id$"), std::string::npos);
    EXPECT_EQ(saved.find("\"pw\""), std::string::npos);
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DaemonProcess, StopsInOrderOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto daemon = start_daemon();
        daemon->signal(sig);
        EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
        EXPECT_FALSE(std::filesystem::exists(token_path()));
    }
}

// Paths given to console commands: a FIFO nobody writes and files over the
// size limits are refused at once (devices: bounded_file_test.cpp), and the
// daemon still stops on SIGTERM afterwards.
TEST_F(DaemonProcess, FilesNamedByConsoleCommandsCannotWedgeOrExhaustTheDaemon) {
    auto daemon = start_daemon();
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big_pack = dir_ / "big_pack.json";
    const auto big_users = dir_ / "big_users.txt";
    std::filesystem::resize_file((testing::write_text_file(big_pack, "{}"), big_pack), (1u << 20) + 1);
    std::filesystem::resize_file((testing::write_text_file(big_users, "a:b\n"), big_users), (16u << 20) + 1);

    struct Case {
        std::string line;
        std::string out;
    };
    const Case cases[] = {
        {"lang " + fifo, "Failed to read language pack " + fifo + ": not a regular file\n"},
        {"user import " + fifo, "Ошибка: Не удалось прочитать " + fifo + ": not a regular file\n"},
        {"lang " + big_pack.string(),
         "Failed to read language pack " + big_pack.string() + ": larger than 1048576 bytes\n"},
        {"user import " + big_users.string(),
         "Ошибка: Не удалось прочитать " + big_users.string() + ": larger than 16777216 bytes\n"},
    };
    // A daemon that waited or read on would leave ctl without an answer.
    for (const auto& c : cases) {
        auto got = ctl({"--socket", token_path(), c.line});
        EXPECT_EQ(got.code, 1) << c.line << ": " << got.err;
        EXPECT_EQ(got.out, c.out) << c.line;
    }
    EXPECT_EQ(ctl({"--socket", token_path(), "users"}).out, "No users configured.\n");

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
    EXPECT_FALSE(std::filesystem::exists(token_path()));
}

// An import hashes its passwords on every core without the daemon's state:
// the daemon answers others meanwhile, and a stop gives the import up.
TEST_F(DaemonProcess, AnImportOfAThousandAccountsLeavesTheDaemonAnswering) {
    auto daemon = start_daemon();
    // The importing client waits for the reply; the stop below gives the import up.
    std::atomic<bool> importing{true};
    std::thread import = start_import(1000, importing);
    // The accounts the daemon holds: 0 until the whole import is merged.
    const auto accounts = [this]() -> std::size_t {
        auto r = control::ctl_request(token_path(), control::request::GetState{0, 0});
        if (!r || !std::holds_alternative<control::response::State>(*r)) return 0;
        const auto& settings = std::get<control::response::State>(*r).settings;
        return settings ? settings->users.size() : 0;
    };
    int answered_during_import = 0;
    for (int i = 0; i < 3; ++i) {
        std::ostringstream out;
        // Answered within the client's 3 s.
        const auto status = control::ctl_exec(token_path(), false, "status", out);
        EXPECT_EQ(status, true) << (status ? "" : status.error());
        if (accounts() == 0) ++answered_during_import;
    }
    EXPECT_GT(answered_during_import, 0);

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(kStopGrace), 0) << daemon->err();
    import.join();
}

// Commands read from standard input all run, and ctl fails when one of them
// did, naming its line, so that a script sees it; the README's example with no
// account that could log in among them.
TEST_F(DaemonProcess, CtlReadingStandardInputFailsWhenALineFailed) {
    auto daemon = start_daemon();
    struct Case {
        std::string input;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"user del nobody\n", 1, "Пользователь 'nobody' не найден\n",
         "Error: \"Команда завершилась с ошибкой, строка ввода: 1\"\n"},
        {"set require_auth on\nrestart\n", 1,
         "OK: require_auth = on (для применения: restart / save)\n"
         "Ошибка: При включённой авторизации нужен хотя бы один активный пользователь с паролем\n",
         "Error: \"Команда завершилась с ошибкой, строка ввода: 2\"\n"},
        {"set require_auth off\nget port\n", 0,
         "OK: require_auth = off (для применения: restart / save)\nport = 1883\n", ""},
    };
    for (const Case& c : cases) {
        const auto got = ctl({"--socket", token_path(), "-"}, c.input);
        EXPECT_EQ(got.code, c.code) << c.input;
        EXPECT_EQ(got.out, c.out) << c.input;
        EXPECT_EQ(got.err, c.err) << c.input;
    }
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

// Finished hashes need no hashing: an import of 100 000 into 50 000 accounts is
// merged by name, and the control channel answers while the file is read and
// merged (comparing every new name with every account held it for seconds).
TEST_F(DaemonProcess, ALargeImportOfFinishedHashesLeavesTheControlChannelAnswering) {
    const auto write_users = [this](const std::string& name, const std::string& prefix, int count,
                                    const std::string& hash) {
        std::string list;
        for (int i = 0; i < count; ++i) list += prefix + std::to_string(i) + ":" + hash + ":rw\n";
        testing::write_text_file(dir_ / name, list);
        return (dir_ / name).string();
    };
    const std::string held = write_users("held.txt", "held-", 50'000, config::testing::kHashA);
    const std::string added = write_users("added.txt", "added-", 100'000, config::testing::kHashB);
    auto daemon = start_daemon();
    EXPECT_EQ(ctl({"--socket", token_path(), "user", "import", held}).out, "OK: импортировано пользователей: 50000\n");

    std::atomic<bool> importing{true};
    std::optional<control::CtlResponse> reply;
    std::thread import([&] {
        auto r = control::ctl_request(token_path(), control::request::Exec{"user import " + added});
        if (r) reply = std::move(*r);
        importing = false;
    });
    int answered = 0, answered_during_import = 0;
    while (importing) {
        std::ostringstream out;
        // Answered within the client's 3 s, or ctl_exec fails.
        const auto status = control::ctl_exec(token_path(), false, "status", out);
        ASSERT_EQ(status, true) << (status ? "" : status.error());
        ++answered;
        if (importing) ++answered_during_import;
    }
    import.join();
    EXPECT_EQ(reply, control::CtlResponse(control::response::Exec{true, {"OK: импортировано пользователей: 100000"}}));
    EXPECT_GT(answered_during_import, 0) << answered;

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(kStopGrace), 0) << daemon->err();
}

// Two connections held open without a word by another local process do not
// cut the operator off: `vantrel ctl status` is answered all the same.
TEST_F(DaemonProcess, SilentConnectionsDoNotHoldTheControlChannel) {
    auto daemon = start_daemon();
    auto first = control::connect_loopback(port_);
    auto second = control::connect_loopback(port_);
    ASSERT_TRUE(first && second);
    for (int i = 0; i < 4; ++i) {
        auto status = ctl({"--socket", token_path(), "status"});
        EXPECT_EQ(status.code, 0) << status.err;
        EXPECT_TRUE(status.out.starts_with("STOPPED")) << status.out;
    }
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

// Retained messages kept by default outlive the runtime directory, which a
// logout or a reboot empties: they are kept in the private state directory.
TEST_F(DaemonProcess, RetainedMessagesOutliveTheRuntimeDirectory) {
    const unsigned short mqtt_port = default_broker_on_a_free_port();

    auto first = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port, 10s)) << first->err();
    const auto published =
        testing::mosquitto("mosquitto_pub", mqtt_port, {"-q", "1", "-r", "-t", "keep/me", "-m", "kept"});
    ASSERT_EQ(published.code, 0) << published.err;
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait_exit(10s), 0) << first->err();

    std::filesystem::remove_all(xdg_runtime_dir());  // the reboot
    const auto state_dir = dir_ / "state" / "vantrel";
    struct stat st {};
    ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto second = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port, 10s)) << second->err();
    const auto got = testing::mosquitto("mosquitto_sub", mqtt_port, {"-t", "keep/me", "-C", "1", "-W", "10"});
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, "kept\n");
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait_exit(10s), 0) << second->err();
}

// A storage directory serves one broker at a time, whatever runs it: with the
// default settings of two folders, both in the user's one state directory, a
// second daemon and a foreground run are refused before they listen, naming
// the directory, the daemon that holds it and the setting that moves it, and
// the first keeps its messages. A daemon killed outright leaves the directory
// to the next start.
TEST_F(DaemonProcess, AStorageDirectoryServesOneBrokerAtATime) {
    const unsigned short mqtt_port = default_broker_on_a_free_port();
    const auto other = dir_ / "other";
    std::filesystem::create_directories(other);
    const unsigned short other_port = testing::free_port();
    config::StandaloneBrokerConfig settings;
    settings.bind_mode = config::BindMode::LocalOnly;
    settings.mqtt_port = other_port;
    testing::write_text_file(other / "broker.json", settings.serialize_pretty());
    const auto storage = dir_ / "state" / "vantrel" / "storage";

    auto first = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port, 10s)) << first->err();
    ASSERT_EQ(testing::mosquitto("mosquitto_pub", mqtt_port, {"-q", "1", "-r", "-t", "one/a", "-m", "A"}).code, 0);

    const std::string held = "Storage directory " + storage.string() + " is in use by another broker (process " +
                             std::to_string(first->pid()) + " (vantrel)): ";
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a second daemon",
         {"--headless", "-c", (other / "broker.json").string(), "--socket", (other / "v.ctl").string()}},
        {"a foreground run", {"--managed", "-c", (other / "broker.json").string()}},
    };
    for (const Case& c : cases) {
        const auto got = testing::run_program(c.args);
        EXPECT_EQ(got.code, 1) << c.name;
        EXPECT_NE(got.err.find(held), std::string::npos) << c.name << ": " << got.err;
        EXPECT_NE(got.err.find("storage_dir in the settings"), std::string::npos) << c.name << ": " << got.err;
    }
    EXPECT_FALSE(std::filesystem::exists(other / "v.ctl"));

    auto say = ctl({"--socket", token_path(), "shutdown"});
    EXPECT_EQ(say.out, "OK: shutting down\n");
    ASSERT_EQ(first->wait_exit(10s), 0) << first->err();
    auto again = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port, 10s)) << again->err();
    auto got = testing::mosquitto("mosquitto_sub", mqtt_port, {"-t", "#", "-v", "-C", "1", "-W", "5"});
    EXPECT_EQ(got.out, "one/a A\n");

    again->signal(SIGKILL);
    ASSERT_EQ(again->wait_exit(10s), 128 + SIGKILL);
    ChildProcess foreground({program_path(), "--managed", "-c", (other / "broker.json").string()});
    ASSERT_TRUE(testing::wait_for_port(other_port, 10s)) << foreground.err();
    got = testing::mosquitto("mosquitto_sub", other_port, {"-t", "#", "-v", "-C", "1", "-W", "5"});
    EXPECT_EQ(got.out, "one/a A\n");
    foreground.close_stdin();
    EXPECT_EQ(foreground.wait_exit(10s), 0) << foreground.err();
}

// A retained snapshot cut short (a crash or a full disk in the middle of its
// write) does not stop the daemon: its broker starts with the messages that
// stand whole, and the damaged file is kept aside.
TEST_F(DaemonProcess, ATruncatedRetainedSnapshotStartsWithWhatCanBeRead) {
    const unsigned short mqtt_port = default_broker_on_a_free_port();

    auto first = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port, 10s)) << first->err();
    for (const std::string n : {"1", "2", "3"}) {
        const auto published =
            testing::mosquitto("mosquitto_pub", mqtt_port, {"-q", "1", "-r", "-t", "keep/" + n, "-m", "kept " + n});
        ASSERT_EQ(published.code, 0) << published.err;
    }
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait_exit(10s), 0) << first->err();

    // The newest snapshot alone, cut inside its last message.
    const auto retained = dir_ / "state" / "vantrel" / "storage" / "retained";
    std::vector<std::filesystem::path> snapshots;
    for (const auto& e : std::filesystem::directory_iterator(retained))
        if (e.path().extension() == ".json") snapshots.push_back(e.path());
    ASSERT_FALSE(snapshots.empty());
    std::ranges::sort(snapshots, {}, [](const auto& p) { return std::filesystem::last_write_time(p); });
    for (std::size_t i = 0; i + 1 < snapshots.size(); ++i) std::filesystem::remove(snapshots[i]);
    const auto newest = snapshots.back();
    const std::string whole = testing::read_text_file(newest);
    ASSERT_NE(whole.find("keep/3"), std::string::npos) << whole;
    testing::write_text_file(newest, whole.substr(0, whole.rfind("\"payload\"")));

    auto second = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port, 10s)) << second->err();
    EXPECT_FALSE(std::filesystem::exists(newest));
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(retained))
        aside += e.path().filename().string().starts_with(newest.filename().string() + ".corrupt-") ? 1 : 0;
    EXPECT_EQ(aside, 1u);
    const auto got = testing::mosquitto("mosquitto_sub", mqtt_port, {"-t", "keep/#", "-C", "2", "-W", "10"});
    EXPECT_EQ(got.code, 0) << got.err;
    const RE2 two_whole(R"(kept [123]\nkept [123]\n)");
    EXPECT_TRUE(RE2::FullMatch(got.out, two_whole)) << got.out;
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait_exit(10s), 0) << second->err();
    EXPECT_NE(second->err().find("Started with the 2 retained messages that could be read from " + newest.string()),
              std::string::npos)
        << second->err();
}

// Accounts the loader will not hash (a name that breaks the rule, a padded
// password) keep the password their file held through every save, are never
// shown in clear, and --check names them even when an error stops it first.
TEST_F(DaemonProcess, RefusedAccountsKeepTheirPasswordsAndAreNamedByTheCheck) {
    testing::write_text_file(config_path(), R"({"auto_start": false, "require_auth": true, "users": [
        {"username": "bad name", "password": "secret-1"},
        {"username": "padded", "password": " secret-2 ", "enabled": false}]})");

    const auto check = testing::run_program({"--check", config_path()});
    EXPECT_EQ(check.code, 1);
    EXPECT_NE(check.err.find("Имя пользователя 'bad name' не должно содержать пробелы и управляющие символы; "
                             "учётная запись пропущена"),
              std::string::npos)
        << check.err;
    EXPECT_TRUE(check.err.ends_with(
        "Error: \"При включённой авторизации нужен хотя бы один активный пользователь с паролем\"\n"))
        << check.err;

    auto daemon = start_daemon();
    const auto shown = ctl({"--socket", token_path(), "config"});
    EXPECT_EQ(shown.out.find("secret-"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"password\": \"********\""), std::string::npos) << shown.out;
    // Saved by hand, and by a stop, which saves auto_start.
    EXPECT_EQ(ctl({"--socket", token_path(), "-"}, "user add carol pw-3\nsave\nstop\n").code, 0);
    const std::string saved = testing::read_text_file(config_path());
    EXPECT_NE(saved.find("\"username\": \"bad name\",\n      \"password\": \"secret-1\","), std::string::npos)
        << saved;
    EXPECT_NE(saved.find("\"username\": \"padded\",\n      \"password\": \" secret-2 \","), std::string::npos)
        << saved;
    // Hashed accounts still keep the hash alone.
    EXPECT_EQ(saved.find("pw-3"), std::string::npos) << saved;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
    EXPECT_EQ(daemon->err().find("secret-"), std::string::npos);
}

// Two accounts of one name would mix one's password with the other's rights in
// the derived files: --check and every start refuse the file, naming the
// account, and leave it as it was written, plain passwords and all.
TEST_F(DaemonProcess, TwoAccountsOfOneNameAreRefusedAndTheFileIsLeftAsWritten) {
    const auto file = [&](bool auto_start) {
        return std::string(R"({"auto_start": )") + (auto_start ? "true" : "false") +
               R"(, "bind_mode": "LocalOnly", "mqtt_port": )" + std::to_string(testing::free_port()) +
               R"(, "require_auth": true, "users": [
        {"username": "bob", "password": "AdminPw1"},
        {"username": "eve", "password": " padded "},
        {"username": "bob", "password": "GuestPw2", "can_write": false}]})";
    };
    const std::string refused = "Пользователь 'bob' указан в users более одного раза";
    const std::string starting = file(true);
    testing::write_text_file(config_path(), starting);

    const auto check = testing::run_program({"--check", config_path()});
    EXPECT_EQ(check.code, 1);
    EXPECT_TRUE(check.err.ends_with("Error: \"" + refused + "\"\n")) << check.err;

    {
        ChildProcess daemon({program_path(), "--headless", "-c", config_path(), "--socket", token_path()});
        EXPECT_EQ(daemon.wait_exit(10s), 1) << "the daemon started";
        EXPECT_TRUE(daemon.err().ends_with("Error: \"" + refused + "\"\n")) << daemon.err();
    }
    EXPECT_EQ(testing::read_text_file(config_path()), starting);

    // A daemon that does not start the broker by itself comes up; the start
    // it is asked for is refused, and the list shows each account as it is.
    const std::string waiting = file(false);
    testing::write_text_file(config_path(), waiting);
    auto daemon = start_daemon();
    const auto start = ctl({"--socket", token_path(), "start"});
    EXPECT_EQ(start.out, "Ошибка: " + refused + "\n");
    const auto list = ctl({"--socket", token_path(), "user", "list"});
    EXPECT_EQ(list.out,
              "  bob [on] [R:true W:true] (argon2 hash)\n"
              "  eve [on] [R:true W:true] (no pass)\n"
              "  bob [on] [R:true W:false] (argon2 hash)\n");
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
    EXPECT_EQ(testing::read_text_file(config_path()), waiting);
}

// The daemon with its real broker: MQTT clients reach it, and the console's
// start, stop, restart and user commands act on it.
// These tests and the defaults test below are disabled until the program is
// built with the engine's broker server and the broker thread: until then every
// broker start is refused.
class DaemonWithBroker : public DaemonProcess {
protected:
    void SetUp() override {
        DaemonProcess::SetUp();
        mqtt_port_ = testing::free_port();
        config::StandaloneBrokerConfig settings;
        settings.bind_mode = config::BindMode::LocalOnly;
        settings.mqtt_port = mqtt_port_;
        settings.storage_dir = (dir_ / "storage").string();
        testing::write_text_file(config_path(), settings.serialize_pretty());
    }
    // mosquitto_pub's exit code: 0 once the message was delivered.
    int publish(const std::vector<std::string>& login = {}) const {
        std::vector<std::string> args = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mqtt_port_),
                                         "-q",            "1",  "-t",        "t/1", "-m", "hello"};
        args.insert(args.end(), login.begin(), login.end());
        ChildProcess p(std::move(args), {.stdin_pipe = false});
        return p.wait_exit(15s).value_or(-1);
    }

    control::response::State state(std::uint64_t since_log_seq = 0) {
        auto r = control::ctl_request(token_path(), control::request::GetState{since_log_seq, 0});
        EXPECT_TRUE(r && std::holds_alternative<control::response::State>(*r));
        return r && std::holds_alternative<control::response::State>(*r) ? std::get<control::response::State>(*r)
                                                                           : control::response::State{};
    }

    // mosquitto_pub's exit code for "kept {n}" retained on keep/{n}.
    int retain(int n) const {
        const std::string name = std::to_string(n);
        return testing::mosquitto("mosquitto_pub", mqtt_port_,
                                  {"-q", "1", "-r", "-t", "keep/" + name, "-m", "kept " + name})
            .code;
    }
    // What a new subscriber to keep/# gets (at most `count`), one "topic
    // payload" line each, in topic order.
    std::vector<std::string> retained(int count) const {
        const auto got = testing::mosquitto("mosquitto_sub", mqtt_port_,
                                            {"-v", "-t", "keep/#", "-C", std::to_string(count), "-W", "5"});
        std::vector<std::string> lines;
        std::istringstream in(got.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::ranges::sort(lines);
        return lines;
    }
    // What retained(count) gives for the messages retain(1..count) left.
    static std::vector<std::string> kept(int count) {
        std::vector<std::string> lines;
        for (int n = 1; n <= count; ++n) lines.push_back("keep/" + std::to_string(n) + " kept " + std::to_string(n));
        std::ranges::sort(lines);
        return lines;
    }
    testing::Finished say(const std::string& command) { return ctl({"--socket", token_path(), command}); }

    // Telemetry is sampled at most every 800 ms: ask until the counters show `want`.
    bool stats_show(const std::string& want) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = ctl({"--socket", token_path(), "stats"}).out;
            if (last.find(want) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "stats never showed " << want << ", last: " << last;
        return false;
    }

    unsigned short mqtt_port_ = 0;
};

TEST_F(DaemonWithBroker, ClientsReachTheBrokerAndTheConsoleStartsStopsAndRestartsIt) {
    auto daemon = start_daemon();
    const std::string address = "127.0.0.1:" + std::to_string(mqtt_port_);
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s));

    auto status = ctl({"--socket", token_path(), "status"});
    EXPECT_TRUE(status.out.starts_with("RUNNING (up 00:00:")) << status.out << status.err;
    EXPECT_NE(status.out.find("| MQTT: " + std::to_string(mqtt_port_) + " |"), std::string::npos);

    EXPECT_EQ(publish(), 0);
    stats_show("Clients: 0 (max 1, total 1) | rx/tx: 1/0");

    // Accounts and the login requirement take effect at the restart.
    auto piped = ctl({"--socket", token_path(), "-"}, "user add bob s3cret-pw\nset auth on\nrestart\n");
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, "OK: добавлен пользователь 'bob'\nOK: auth = on (для применения: restart / save)\n"
                         "OK: restarted\n");
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s));
    EXPECT_NE(publish(), 0);
    EXPECT_NE(publish({"-u", "bob", "-P", "wrong"}), 0);
    EXPECT_EQ(publish({"-u", "bob", "-P", "s3cret-pw"}), 0);

    // Stop leaves the broker stopped at the daemon's next start too.
    auto stop = ctl({"--socket", token_path(), "stop"});
    EXPECT_EQ(stop.out, "OK: stopping\n");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state().running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(testing::wait_for_port(mqtt_port_, 0ms));
    EXPECT_NE(testing::read_text_file(config_path()).find("\"auto_start\": false"), std::string::npos);

    const std::string starting = "Брокер запускается на [" + address + "]...";
    const std::string ready = "Брокер готов и принимает подключения (" + address + ")";
    const std::vector<std::string> one_run = {starting, ready, "Брокер остановлен"};
    std::vector<std::string> two_runs = one_run;
    two_runs.insert(two_runs.end(), one_run.begin(), one_run.end());
    auto report = state();
    EXPECT_EQ(report.new_logs, two_runs);
    EXPECT_FALSE(report.last_error);

    auto start = ctl({"--json", "--socket", token_path(), "start"});
    EXPECT_EQ(start.out, "{\"lines\":[\"OK: started\"],\"ok\":true}\n");
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s));
    EXPECT_EQ(publish({"-u", "bob", "-P", "s3cret-pw"}), 0);

    EXPECT_EQ(ctl({"--socket", token_path(), "shutdown"}).out, "OK: shutting down\n");
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    EXPECT_FALSE(testing::wait_for_port(mqtt_port_, 0ms));
    // The password went through the daemon and reached no log.
    EXPECT_EQ(daemon->err().find("s3cret-pw"), std::string::npos);
}

// A restart never leaves the broker stopped while the settings it ran with
// still work: settings the check refuses do not stop it, and a new port that
// another socket holds (one this test holds) brings it back on its old port.
// The bind error reaches the operator with its line breaks.
TEST_F(DaemonWithBroker, ARestartThatCannotStartKeepsTheBrokerOnTheSettingsItRanWith) {
    auto daemon = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s)) << daemon->err();
    auto holder = control::listen_loopback(0);
    ASSERT_TRUE(holder);
    const std::string held = std::to_string(control::local_port(*holder));

    const std::uint64_t lines_before = state().total_logs;
    auto got = ctl({"--socket", token_path(), "set", "port", held});
    ASSERT_EQ(got.code, 0) << got.err;
    got = ctl({"--socket", token_path(), "restart"});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, "Error: \"Команда завершилась с ошибкой\"\n");
    const std::string bind_error = "Ошибка запуска брокера: Configuration error: Failed to bind to any TCP address. "
                                   "Attempted addresses:\n  - 127.0.0.1:" + held +
                                   ": Address already in use (address already in use)\n\nSuggestion: Check for "
                                   "processes using port " + held + " with 'lsof -i :<port>' or use different ports.";
    EXPECT_EQ(got.out, "Ошибка: " + bind_error + "; " + std::string(kBackOnPrevious) + "\n");
    EXPECT_EQ(publish(), 0) << "the broker runs on its old port";
    // The status says what the broker listens on, and that the port set waits.
    got = ctl({"--socket", token_path(), "status"});
    EXPECT_NE(got.out.find("| MQTT: " + std::to_string(mqtt_port_) + " |"), std::string::npos) << got.out;
    EXPECT_TRUE(got.out.ends_with(" | ждут перезапуска: MQTT: " + held + "\n")) << got.out;
    ASSERT_TRUE(state().served);
    EXPECT_EQ(state().served->mqtt_port, mqtt_port_);
    auto report = state(lines_before);
    EXPECT_TRUE(report.running);
    EXPECT_EQ(std::ranges::count(report.new_logs, "Брокер не запустился на новых настройках: " + bind_error), 1)
        << ::testing::PrintToString(report.new_logs);
    EXPECT_EQ(std::ranges::count(report.new_logs, "Брокер снова запущен на прежних настройках"), 1);
    EXPECT_NE(daemon->err().find("Broker did not start on the new settings; starting it again on the previous ones"),
              std::string::npos)
        << daemon->err();

    // Logins required with no account able to log in: refused before the stop.
    got = ctl({"--socket", token_path(), "-"}, "set port " + std::to_string(mqtt_port_) + "\nset auth on\nrestart\n");
    EXPECT_EQ(got.code, 1);
    EXPECT_TRUE(got.out.ends_with("Ошибка: При включённой авторизации нужен хотя бы один активный пользователь с "
                                  "паролем; " + std::string(kRestartCancelled) + "\n"))
        << got.out;
    EXPECT_EQ(publish(), 0) << "still the broker without logins";
    EXPECT_TRUE(state().running);

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

// A SIGTERM while an import hashes stops the daemon in order, as when idle:
// the retained messages are kept, and the import is given up.
TEST_F(DaemonWithBroker, SigtermDuringAnImportKeepsTheRetainedMessages) {
    auto daemon = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s)) << daemon->err();
    for (int n = 1; n <= 5; ++n) {
        const auto published = testing::mosquitto(
            "mosquitto_pub", mqtt_port_, {"-q", "1", "-r", "-t", "keep/" + std::to_string(n), "-m", "kept"});
        ASSERT_EQ(published.code, 0) << published.err;
    }
    std::atomic<bool> importing{true};
    std::thread import = start_import(3000, importing);
    // The import's line went out well before this Ping: once the Ping is
    // answered the daemon hashes, and 3 000 passwords take it far longer.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(control::ctl_request(token_path(), control::request::Ping{}),
              control::CtlResponse(control::response::Pong{}));
    ASSERT_TRUE(importing) << "the import ended before the stop";

    const auto began = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(kStopGrace), 0) << daemon->err();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kStopGrace);
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    import.join();

    auto again = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s)) << again->err();
    const auto got = testing::mosquitto("mosquitto_sub", mqtt_port_, {"-t", "keep/#", "-C", "5", "-W", "10"});
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, "kept\nkept\nkept\nkept\nkept\n");
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_exit(10s), 0) << again->err();
}

// A restart, or a stop and a start, on a full disk loses none of the retained
// messages the stopped broker held: its snapshot cannot be written, so the next
// broker starts with them and writes them once there is room. Each reply says
// that the snapshot was not written and why, and a shutdown what the disk keeps.
TEST_F(DaemonWithBroker, RetainedMessagesOutliveARestartOnAFullDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the store";
    quenlo::test_support::SmallTmpfs disk(dir_ / "storage");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the store here: " << disk.error();
    auto daemon = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s)) << daemon->err();
    const std::string not_written = "Ошибка: Снимок удерживаемых сообщений не записан: IO error: ";
    const std::string cause = std::strerror(ENOSPC);

    for (int n : {1, 2}) ASSERT_EQ(retain(n), 0);
    EXPECT_EQ(say("restart").out, "OK: restarted\n");  // the snapshot holds two
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s));
    disk.fill();
    for (int n : {3, 4, 5}) ASSERT_EQ(retain(n), 0);

    auto got = say("restart");
    EXPECT_EQ(got.code, 1);
    EXPECT_TRUE(got.out.starts_with(not_written)) << got.out;
    EXPECT_NE(got.out.find(cause), std::string::npos) << got.out;
    EXPECT_TRUE(got.out.ends_with("; " + std::string(kTakenByNewBroker) + " (сообщений: 5)\n")) << got.out;
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s));
    EXPECT_EQ(retained(5), kept(5));

    got = say("stop");
    EXPECT_EQ(got.code, 1);
    EXPECT_TRUE(got.out.starts_with(not_written)) << got.out;
    EXPECT_TRUE(got.out.ends_with("; " + std::string(kHeldForNextStart) + " (сообщений: 5)\n")) << got.out;
    EXPECT_EQ(say("start").out, "OK: started\n");
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s));
    EXPECT_EQ(retained(5), kept(5));

    // With room again the stop writes them, and the next broker reads them back.
    disk.unfill();
    EXPECT_EQ(say("stop").out, "OK: stopping\n");
    EXPECT_EQ(say("start").out, "OK: started\n");
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s));
    EXPECT_EQ(retained(5), kept(5));

    disk.fill();
    ASSERT_EQ(retain(6), 0);
    got = say("shutdown");
    EXPECT_EQ(got.code, 1);
    EXPECT_TRUE(got.out.starts_with(not_written)) << got.out;
    // The disk keeps the snapshot the stop wrote with room.
    EXPECT_TRUE(got.out.ends_with("; " + std::string(kEndsKeepingLastSnapshot) +
                                  " (сообщений: 5), с него начнёт следующий запуск; изменения после него потеряны "
                                  "(сообщений в памяти: 6)\n"))
        << got.out;
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

// A restart, and a stop followed by a start, while the stopped broker still
// writes its retained snapshot lose nothing: the new broker starts at once with
// the stopped one's retained messages, and each reply says that the snapshot is
// still being written. That write is held at a FIFO for as long as the test
// needs, then fails; the daemon's log says the running broker has the
// messages, and the write queued behind it puts all of them on disk.
TEST_F(DaemonWithBroker, RetainedMessagesOutliveARestartAndAStopWhileTheSnapshotIsStillWritten) {
    // The first snapshot of a new store goes to snapshot-b.json.
    quenlo::test_support::WriteGate gate(dir_ / "storage" / "retained" / "snapshot-b.tmp");
    ASSERT_TRUE(gate.ok());
    auto daemon = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s)) << daemon->err();
    for (int n = 1; n <= 10; ++n) ASSERT_EQ(retain(n), 0);
    const std::string still = "снимок удерживаемых сообщений ещё записывается";

    const std::uint64_t lines_before = state().total_logs;
    EXPECT_EQ(say("restart").out, "OK: restarted: " + still + " прежним брокером (сообщений: 10)\n");
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s));
    EXPECT_EQ(retained(10), kept(10));
    ASSERT_EQ(retain(11), 0);

    EXPECT_EQ(say("stop").out, "OK: stopping: " + still + " (сообщений: 11)\n");
    EXPECT_FALSE(state().running);
    EXPECT_EQ(say("start").out, "OK: started\n");
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s));
    EXPECT_EQ(retained(11), kept(11));

    EXPECT_GT(gate.release(), 0u);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> lines;
    const auto taken_over = [&lines] {
        return std::ranges::any_of(lines, [](const std::string& line) {
            return line.starts_with(std::string(kSnapshotNotWritten)) &&
                   line.ends_with("; " + std::string(kTakenByNewBroker) + " (сообщений: 11)");
        });
    };
    while (!taken_over() && std::chrono::steady_clock::now() < deadline) {
        lines = state(lines_before).new_logs;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(taken_over()) << ::testing::PrintToString(lines);
    const auto report = state();
    EXPECT_TRUE(report.running);
    EXPECT_FALSE(report.last_error) << *report.last_error;

    EXPECT_EQ(say("shutdown").out, "OK: shutting down\n");
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
    auto again = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s)) << again->err();
    EXPECT_EQ(retained(11), kept(11));
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_exit(10s), 0) << again->err();
}

// TLS files set through the console are read as the start reads every file it
// is given: a FIFO or a device fails the restart at once with the file's name,
// before the running broker is stopped, and the daemon still stops on SIGTERM.
TEST_F(DaemonWithBroker, ARestartWithAFifoOrADeviceAsTlsFileFailsAtOnce) {
    const quenlo::broker::tls_acceptor::testing::TestPki pki;
    ASSERT_TRUE(pki.ok);
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto daemon = start_daemon();
    ASSERT_TRUE(testing::wait_for_port(mqtt_port_, 10s)) << daemon->err();

    const std::string tls = "set tls on\nset tls_port " + std::to_string(testing::free_port()) + "\nset tls_cert " +
                            pki.server_cert.string() + "\nset tls_key " + pki.server_key_pkcs8.string() + "\n";
    struct Case {
        std::string lines;
        std::string file;
    };
    const Case cases[] = {
        {tls + "set tls_verify_peer on\nset tls_ca " + fifo + "\nrestart\n", fifo},
        {tls + "set tls_cert /dev/zero\nrestart\n", "/dev/zero"},
        {tls + "set tls_key " + fifo + "\nrestart\n", fifo},
    };
    for (const auto& c : cases) {
        auto got = ctl({"--socket", token_path(), "-"}, c.lines);
        // The restart, the last line, failed.
        EXPECT_EQ(got.code, 1);
        EXPECT_EQ(got.err, "Error: \"Команда завершилась с ошибкой, строка ввода: " +
                               std::to_string(std::ranges::count(c.lines, '\n')) + "\"\n");
        EXPECT_TRUE(got.out.ends_with("Ошибка: IO error: " + c.file + ": not a regular file; " +
                                      std::string(kRestartCancelled) + "\n"))
            << got.out;
        // Refused before the broker was stopped: it still runs as it did.
        EXPECT_TRUE(state().running);
        EXPECT_EQ(publish(), 0);
    }
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->err();
}

// Started with no settings file at all, the daemon takes the defaults and starts
// their broker at once. The defaults listen on every address at port 1883, which
// no test may take, so this start is made to fail before any listener binds: the
// runtime directory cannot be made where a file stands. The daemon ends with that
// start error, as after any failed first start, and writes no settings file.
TEST_F(DaemonProcess, WithoutASettingsFileTheDaemonStartsTheDefaultsAtOnce) {
    std::filesystem::remove(config_path());
    const auto blocked = xdg_runtime_dir();
    testing::write_text_file(blocked, "a file, not a directory");
    auto got = testing::run_program({"--headless", "--socket", token_path()}, dir_);

    EXPECT_EQ(got.code, 1);
    EXPECT_NE(got.err.find("Error: \"Не удалось создать runtime-каталог: " + blocked.string() + ": "), std::string::npos)
        << got.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "broker.json"));
    EXPECT_FALSE(std::filesystem::exists(token_path()));
}

TEST_F(DaemonProcess, ThePortHeldByAnotherProgramEndsTheDaemon) {
    auto holder = control::listen_loopback(port_);
    ASSERT_TRUE(holder);
    auto got = testing::run_program({"--headless", "-c", config_path(), "--socket", token_path()});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, "Error: \"Не удалось открыть локальный порт " + address() + ": Address already in use\"\n");
    EXPECT_FALSE(std::filesystem::exists(token_path()));
}

}  // namespace
}  // namespace vantrel::runner
