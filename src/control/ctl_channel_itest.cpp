// The control channel over real loopback sockets: a control thread serving a
// daemon state with a scripted broker, the client routines, and raw clients
// that misbehave.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/ctl_client.hpp"
#include "control/ctl_server.hpp"
#include "control/token_file.hpp"
#include "log/log.hpp"
#include "runner/daemon_requests.hpp"
#include "runner/fake_broker_for_tests.hpp"

namespace vantrel::control {
namespace {

using namespace std::chrono_literals;
using runner::testing::BrokerScript;
using runner::testing::DaemonFixture;

const std::string kToken = "kvh_ABCDEFGHJKLMNPQRSTUVWXYZ";

void use_port(std::uint16_t port) { ::setenv(kControlPortVar, std::to_string(port).c_str(), 1); }

// A listener on a free port, which the clients reach as the daemon from now on.
Socket stand_in_daemon() {
    auto listener = listen_loopback(0);
    EXPECT_TRUE(listener);
    if (!listener) return Socket();
    use_port(local_port(*listener));
    return std::move(*listener);
}

// A control thread on a port of its own, with the token file written.
class ServedDaemon {
public:
    explicit ServedDaemon(RequestLimits limits = {200ms, 1u << 20}, AcceptConnection accept = accept_connection) {
        broker_ = fixture_.broker;
        token_path_ = fixture_.dir.path() / "v.ctl";
        EXPECT_TRUE(write_token_file(token_path_, kToken));
        auto listener = listen_loopback(0);
        EXPECT_TRUE(listener);
        port_ = local_port(*listener);
        use_port(port_);
        listener_fd_ = listener->fd();
        shared_ = std::make_shared<runner::SharedDaemonState>(std::move(fixture_.state));
        thread_ = std::thread(serve_control, kToken, std::move(*listener), runner::daemon_requests(shared_), limits,
                              std::move(accept));
    }
    ~ServedDaemon() {
        ::shutdown(listener_fd_, SHUT_RDWR);  // wakes the accept: the loop ends
        thread_.join();
    }

    const std::filesystem::path& token_path() const { return token_path_; }
    const std::filesystem::path& dir() const { return fixture_.dir.path(); }
    std::uint16_t port() const { return port_; }
    runner::SharedDaemonState& shared() { return *shared_; }
    BrokerScript& broker() { return *broker_; }

    // Sends raw bytes on a fresh connection and returns everything that comes back.
    std::string raw(std::string_view bytes, bool close_write = true) const {
        auto conn = connect_loopback(port_);
        EXPECT_TRUE(conn);
        EXPECT_TRUE(write_all(*conn, bytes));
        if (close_write) ::shutdown(conn->fd(), SHUT_WR);
        set_io_timeouts(*conn, 5s);
        std::string out;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::recv(conn->fd(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    DaemonFixture fixture_;
    std::shared_ptr<BrokerScript> broker_;
    std::filesystem::path token_path_;
    std::uint16_t port_ = 0;
    int listener_fd_ = -1;
    std::shared_ptr<runner::SharedDaemonState> shared_;
    std::thread thread_;
};

// Out of descriptors (EMFILE, ENFILE, ENOBUFS) the channel does not close for
// good: each failure is logged at WARN, and the waiting connection is taken
// once an accept succeeds again.
TEST(CtlChannel, FailedAcceptsAreReportedAndRetried) {
    quenlo::log::Capture capture;
    const int errors[] = {EMFILE, ENFILE, ENOBUFS};
    std::atomic<int> failed{0};
    ServedDaemon d({200ms, 1u << 20}, [&](const Socket& listener) -> std::expected<Socket, std::error_code> {
        if (const int n = failed.load(); n < 3) {
            failed = n + 1;
            return std::unexpected(std::error_code(errors[n], std::system_category()));
        }
        return accept_connection(listener);
    });
    const auto answer = ctl_request(d.token_path(), request::Ping{});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, CtlResponse(response::Pong{}));
    EXPECT_EQ(failed.load(), 3);

    std::vector<std::string> warned;
    for (const auto& e : capture.events()) {
        if (e.level == quenlo::log::Level::Warn &&
            e.message == "Control channel could not accept a connection, trying again")
            warned.push_back(e.fields.at(0).value + ", " + e.fields.at(1).value);
    }
    EXPECT_EQ(warned, (std::vector<std::string>{"Too many open files, 100", "Too many open files in system, 200",
                                                "No buffer space available, 400"}));
}

TEST(CtlChannel, RequestsWithTheTokenAreAnsweredOthersRefused) {
    ServedDaemon d;
    EXPECT_EQ(ctl_request(d.token_path(), request::Ping{}), CtlResponse(response::Pong{}));

    // The client trims the file; the daemon compares exactly.
    const auto padded = d.dir() / "padded.ctl";
    std::ofstream(padded) << kToken << "\r\n  ";
    EXPECT_EQ(ctl_request(padded, request::Ping{}), CtlResponse(response::Pong{}));

    const std::vector<std::string> wrong = {"", "kvh_ABCDEFGHJKLMNPQRSTUVWXYY", "kvh_abcdefghjklmnpqrstuvwxyz",
                                            kToken + "X", kToken.substr(0, 27)};
    ASSERT_EQ(kToken.size(), 28u);
    for (const auto& token : wrong) {
        SCOPED_TRACE(token);
        const auto file = d.dir() / "wrong.ctl";
        std::ofstream(file, std::ios::trunc) << token;
        EXPECT_EQ(ctl_request(file, request::Shutdown{}), CtlResponse(response::Err{"invalid control token"}));
    }
    EXPECT_EQ(ctl_request(d.dir() / "missing.ctl", request::Shutdown{}),
              CtlResponse(response::Err{"invalid control token"}));
    std::lock_guard lock(d.shared().mutex);
    EXPECT_FALSE(d.shared().state.shutdown.is_triggered());
}

TEST(CtlChannel, RawLinesAndMisbehavingClients) {
    // Every client here closes its side, so a generous limit costs nothing and keeps
    // the 300 kB request within it on a loaded, sanitized run.
    ServedDaemon d({5s, 1u << 20});
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;  // "" : closed without an answer
    };
    const std::vector<Case> cases = {
        {"nothing", "", ""},
        {"blank line", "  \r\n", ""},
        {"not UTF-8", "[\"" + kToken + "\",\"Ping\xff\"]\n", ""},
        {"too long", "[\"" + kToken + "\",{\"Exec\":\"" + std::string(1u << 20, 'a') + "\"}]\n", ""},
        {"ping", "[\"" + kToken + "\",\"Ping\"]\n", "\"Pong\"\n"},
        {"no line feed before the end", "[\"" + kToken + "\",\"Ping\"]", "\"Pong\"\n"},
        {"anything after the line is ignored", "[\"" + kToken + "\",\"Ping\"]\n[\"x\",\"Shutdown\"]\n", "\"Pong\"\n"},
        {"unknown request with the right token", "[\"" + kToken + "\",\"Reboot\"]\n",
         "{\"Err\":\"bad request: unknown variant `Reboot`, expected one of `Ping`, `GetState`, `Start`, `Stop`, "
         "`Restart`, `Save`, `Shutdown`, `SetSettings`, `Exec` at line 1 column 40\"}\n"},
        {"not an array", "{}\n", "{\"Err\":\"bad request: invalid type: map, expected a tuple of size 2 at line 1 column 0\"}\n"},
        {"wrong token", "[\"kvh_x\",\"Shutdown\"]\n", "{\"Err\":\"invalid control token\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.raw(c.bytes), c.answer);
    }
    // A large request within the cap is read whole.
    config::StandaloneBrokerConfig many;
    for (int i = 0; i < 3000; ++i) many.users.push_back({.username = "user" + std::to_string(i), .password_hash = std::string(90, 'h')});
    const std::string big = encode_request(kToken, request::SetSettings{many});
    ASSERT_GT(big.size(), 300'000u);
    EXPECT_EQ(d.raw(big), "{\"Ok\":\"settings updated\"}\n");
    std::lock_guard lock(d.shared().mutex);
    EXPECT_EQ(d.shared().state.settings.users.size(), 3000u);
    EXPECT_FALSE(d.shared().state.shutdown.is_triggered());
}

// Connections that stay silent, or stop in the middle of their line, hold
// nobody up: the next client is answered at once, and they are closed
// without an answer once their time is up.
TEST(CtlChannel, SilentClientsHoldNobodyUpAndAreClosedAfterTheTimeLimit) {
    ServedDaemon d({1s, 1u << 20});
    auto silent = connect_loopback(d.port());
    ASSERT_TRUE(silent);
    auto half = connect_loopback(d.port());
    ASSERT_TRUE(half);
    ASSERT_TRUE(write_all(*half, "[\"" + kToken + "\",\"Shut"));
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ctl_request(d.token_path(), request::Ping{}), CtlResponse(response::Pong{}));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms) << "waited for the silent clients";
    }
    // Both are closed without an answer at their time limit.
    for (const Socket* held : {&*silent, &*half}) {
        set_io_timeouts(*held, 5s);
        char byte = 0;
        EXPECT_EQ(::recv(held->fd(), &byte, 1, 0), 0);
    }
    std::lock_guard lock(d.shared().mutex);
    EXPECT_FALSE(d.shared().state.shutdown.is_triggered());
}

// More connections waiting than the channel keeps: the oldest make room, so
// that a process opening connections by the dozen cannot lock the operator out.
TEST(CtlChannel, TheOldestWaitingConnectionsMakeRoom) {
    ServedDaemon d({5s, 1u << 20, 4});
    std::vector<Socket> held;
    for (int i = 0; i < 6; ++i) {
        auto c = connect_loopback(d.port());
        ASSERT_TRUE(c);
        held.push_back(std::move(*c));
    }
    EXPECT_EQ(ctl_request(d.token_path(), request::Ping{}), CtlResponse(response::Pong{}));
    // The first ones were closed to make room, well before their 5 s.
    set_io_timeouts(held.front(), 2s);
    char byte = 0;
    EXPECT_EQ(::recv(held.front().fd(), &byte, 1, 0), 0);
}

// A daemon that takes the connection but never answers is "not answering" for
// `vantrel ctl`, not "not found".
TEST(CtlChannel, RunCtlTellsADaemonThatDoesNotAnswerFromNoDaemon) {
    config::TempDir dir;
    auto listener = listen_loopback(0);
    ASSERT_TRUE(listener);
    const auto port = local_port(*listener);
    use_port(port);
    std::thread mute([&] {
        auto c = accept_connection(*listener);
        std::this_thread::sleep_for(3500ms);
    });
    std::istringstream none;
    std::ostringstream out;
    const std::vector<std::string> words = {"status"};
    const auto r = run_ctl(dir.path() / "t.ctl", false, words, none, out);
    mute.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Фоновый демон Vantrel не отвечает (127.0.0.1:" + std::to_string(port) +
                                      "): Ошибка чтения ответа демона: "))
        << r.error();

    // Closed without an answer: not answering either.
    std::thread closer([&] {
        auto c = accept_connection(*listener);
        (void)read_line(*c, 1 << 20, std::nullopt);
    });
    const auto closed = run_ctl(dir.path() / "t.ctl", false, words, none, out);
    closer.join();
    EXPECT_EQ(closed, std::unexpected("Фоновый демон Vantrel не отвечает (127.0.0.1:" + std::to_string(port) +
                                      "): Ошибка разбора ответа демона: EOF while parsing a value at line 1 column 0"));

    listener = Socket();
    EXPECT_EQ(run_ctl(dir.path() / "t.ctl", false, words, none, out),
              std::unexpected("Фоновый демон Vantrel не найден (проверены " + (dir.path() / "t.ctl").string() +
                              " и /run/vantrel/vantrel.sock)"));
}

TEST(CtlChannel, CtlExecPrintsLinesOrJson) {
    ServedDaemon d;
    std::ostringstream out;
    EXPECT_EQ(ctl_exec(d.token_path(), false, "set port 1884", out), true);
    EXPECT_EQ(out.str(), "OK: port = 1884 (для применения: restart / save)\n");
    out.str("");
    EXPECT_EQ(ctl_exec(d.token_path(), true, "set port 0", out), false);
    EXPECT_EQ(out.str(), "{\"lines\":[\"Ошибка: Ожидается порт 1..65535\"],\"ok\":false}\n");
    out.str("");
    EXPECT_EQ(ctl_exec(d.token_path(), false, "", out), true);
    EXPECT_EQ(out.str(), "");
    out.str("");
    EXPECT_EQ(ctl_exec(d.token_path(), true, "start", out), true);
    EXPECT_EQ(out.str(), "{\"lines\":[\"OK: started\"],\"ok\":true}\n");
    EXPECT_EQ(ctl_exec(d.dir() / "none.ctl", false, "status", out), std::unexpected(std::string("invalid control token")));
}

// A name with control characters (from a settings file written by hand) reaches
// the operator's terminal escaped, never as the sequences themselves.
TEST(CtlChannel, CtlExecEscapesControlCharacters) {
    ServedDaemon d;
    {
        std::lock_guard lock(d.shared().mutex);
        d.shared().state.settings.users = {{.username = "mallory\x1b]2;PWNED\x07\x1b[2J"}};
    }
    std::ostringstream out;
    EXPECT_EQ(ctl_exec(d.token_path(), false, "user list", out), true);
    EXPECT_EQ(out.str(), "  mallory\\x1B]2;PWNED\\x07\\x1B[2J [on] [R:true W:true] (no pass)\n");
    out.str("");
    EXPECT_EQ(ctl_exec(d.token_path(), true, "user list", out), true);
    EXPECT_EQ(out.str(), "{\"lines\":[\"  mallory\\u001b]2;PWNED\\u0007\\u001b[2J [on] [R:true W:true] (no pass)\"],\"ok\":true}\n");
}

// What the daemon passes on keeps its line breaks and tabs (a bind error spans
// lines) and still has every other control character escaped, in a console
// reply and in an Err alike.
TEST(CtlChannel, CtlKeepsLineBreaksAndTabsAndEscapesTheRest) {
    const std::string sent = "Failed to bind. Attempted addresses:\n\t- 127.0.0.1:1\r\x1b[2J\xc2\x9b\n";
    const std::string shown = "Failed to bind. Attempted addresses:\n\t- 127.0.0.1:1\\x0D\\x1B[2J\\xC2\\x9B\n";
    {
        ServedDaemon d;
        d.broker().start_error = sent;
        std::ostringstream out;
        EXPECT_EQ(ctl_exec(d.token_path(), false, "start", out), false);
        EXPECT_EQ(out.str(), "Ошибка: " + shown + "\n");
    }
    config::TempDir dir;
    const Socket listener = stand_in_daemon();
    std::thread talker([&] {
        auto c = accept_connection(listener);
        (void)read_line(*c, 1 << 20, std::nullopt);
        (void)write_all(*c, encode_response(response::Err{sent}));
    });
    std::ostringstream out;
    EXPECT_EQ(ctl_exec(dir.path() / "t.ctl", false, "status", out), std::unexpected(shown));
    talker.join();
}

TEST(CtlChannel, RunCtlReadsStandardInputUntilShutdown) {
    ServedDaemon d;
    std::istringstream in("status\n\n  stop  \r\nexit\nstatus\n");
    std::ostringstream out;
    ASSERT_TRUE(run_ctl(d.token_path(), false, {}, in, out));
    EXPECT_EQ(out.str(),
              "STOPPED (up 00:00:00) | MQTT: 1883 | WS: false (9001) | TLS: false (8883) | auth: false | bridge: false\n"
              "OK: stopping\n"
              "OK: shutting down\n");
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "status") << "the line after exit is never read";

    // Failing commands read from input do not stop the run, but the run fails,
    // naming their lines; with "exit" too.
    const std::vector<std::string> dash = {"-"};
    struct Case {
        std::string input;
        std::string out;
        std::expected<void, std::string> result;
    };
    const Case cases[] = {
        {"set port 0\nget port\n\nuser del nobody\n",
         "Ошибка: Ожидается порт 1..65535\nport = 1883\nПользователь 'nobody' не найден\n",
         std::unexpected(std::string("Команды завершились с ошибкой, строки ввода: 1, 4"))},
        {"get port\nset port 0\nexit\n", "port = 1883\nОшибка: Ожидается порт 1..65535\nOK: shutting down\n",
         std::unexpected(std::string("Команда завершилась с ошибкой, строка ввода: 2"))},
        {"get port\n", "port = 1883\n", {}},
    };
    for (const Case& c : cases) {
        std::istringstream lines(c.input);
        out.str("");
        EXPECT_EQ(run_ctl(d.token_path(), false, dash, lines, out), c.result) << c.input;
        EXPECT_EQ(out.str(), c.out) << c.input;
    }

    std::istringstream none;
    const std::vector<std::string> words = {"set", "port", "0"};
    EXPECT_EQ(run_ctl(d.token_path(), false, words, none, out),
              std::unexpected(std::string("Команда завершилась с ошибкой")));
    const std::vector<std::string> ok_words = {"--config", "x", "status"};  // options are words here: one line
    out.str("");
    EXPECT_EQ(run_ctl(d.token_path(), false, ok_words, none, out),
              std::unexpected(std::string("Команда завершилась с ошибкой")));
    EXPECT_EQ(out.str(), "--config: Unknown command. Type 'help'.\n");
    EXPECT_EQ(run_ctl(d.dir() / "stale.ctl", false, words, none, out),
              std::unexpected("Фоновый демон Vantrel не найден (проверены " + (d.dir() / "stale.ctl").string() +
                              " и /run/vantrel/vantrel.sock)"));
}

TEST(CtlChannel, ClientErrorsAgainstNoDaemonAndBrokenDaemons) {
    config::TempDir dir;
    const auto token = dir.path() / "t.ctl";
    auto listener = listen_loopback(0);
    ASSERT_TRUE(listener);
    const auto port = local_port(*listener);
    use_port(port);

    // Closes without answering.
    std::thread closer([&] {
        auto c = accept_connection(*listener);
        (void)read_line(*c, 1 << 20, std::nullopt);
    });
    EXPECT_EQ(ctl_request(token, request::Ping{}),
              std::unexpected(std::string("Ошибка разбора ответа демона: EOF while parsing a value at line 1 column 0")));
    closer.join();

    // Answers with one long line, then garbage.
    const std::string long_err = std::string(20000, 'e');
    std::thread talker([&] {
        auto c = accept_connection(*listener);
        (void)read_line(*c, 1 << 20, std::nullopt);
        (void)write_all(*c, encode_response(response::Err{long_err}));
        auto c2 = accept_connection(*listener);
        (void)read_line(*c2, 1 << 20, std::nullopt);
        (void)write_all(*c2, "\"Hello\"\n");
    });
    EXPECT_EQ(ctl_request(token, request::Ping{}), CtlResponse(response::Err{long_err}));
    EXPECT_EQ(ctl_request(token, request::Ping{}),
              std::unexpected(std::string("Ошибка разбора ответа демона: unknown variant `Hello`, expected one of "
                                          "`Pong`, `State`, `Ok`, `Err`, `Exec` at line 1 column 7")));
    talker.join();

    // Nobody listens.
    listener = Socket();
    EXPECT_EQ(ctl_request(token, request::Ping{}),
              std::unexpected("Не удалось подключиться к демону (127.0.0.1:" + std::to_string(port) +
                              "): Connection refused"));
}

// The reply to an import comes when its hashing is done, seconds later for a
// thousand accounts: ctl waits for it. Any other console line still gives up
// after 3 s without a byte.
TEST(CtlChannel, TheReplyToAnImportIsAwaitedPastThreeSeconds) {
    config::TempDir dir;
    const Socket listener = stand_in_daemon();
    // Each of the two requests is answered 3.5 s after it came.
    std::thread slow([&] {
        std::vector<std::thread> replies;
        for (int i = 0; i < 2; ++i) {
            auto accepted = accept_connection(listener);
            ASSERT_TRUE(accepted);
            replies.emplace_back([c = std::move(*accepted)] {
                (void)read_line(c, 1 << 20, std::nullopt);
                std::this_thread::sleep_for(3500ms);
                (void)write_all(c, encode_response(response::Exec{true, {"OK: импортировано пользователей: 1000"}}));
            });
        }
        for (auto& r : replies) r.join();
    });
    std::expected<bool, std::string> added;
    std::ostringstream added_out;
    std::thread add([&] { added = ctl_exec(dir.path() / "t.ctl", false, "user add bob pw", added_out); });
    std::ostringstream out;
    EXPECT_EQ(ctl_exec(dir.path() / "t.ctl", false, "user import /srv/users.txt", out), true);
    EXPECT_EQ(out.str(), "OK: импортировано пользователей: 1000\n");
    add.join();
    slow.join();
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with("Ошибка чтения ответа демона: ")) << added.error();
}

TEST(CtlChannel, ADaemonThatNeverAnswersTimesOutAfterThreeSeconds) {
    config::TempDir dir;
    const Socket listener = stand_in_daemon();
    std::thread mute([&] {
        auto c = accept_connection(listener);
        std::this_thread::sleep_for(3500ms);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ctl_request(dir.path() / "t.ctl", request::Ping{});
    const auto waited = std::chrono::steady_clock::now() - t0;
    mute.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Ошибка чтения ответа демона: ")) << r.error();
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 3400ms);
}

}  // namespace
}  // namespace vantrel::control
