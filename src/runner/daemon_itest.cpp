// The daemon's life on a control port of its own, with a scripted broker:
// start-up, the token file, the already-running and port-taken refusals, and
// the ways it stops.
#include "runner/daemon.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "control/ctl_client.hpp"
#include "control/loopback.hpp"
#include "runner/fake_broker_for_tests.hpp"
#include "testing/free_port.hpp"

namespace vantrel::runner {
namespace {

using namespace std::chrono_literals;
using testing::BrokerScript;
using testing::FakeBroker;

// Runs run_daemon on a thread of the test process and talks to it through the control client, with
// a FakeBroker in place of a real broker. The Daemon fixture owns the temporary paths, the port,
// the broker's script and the future that carries the daemon's result. A test calls start, sends
// requests, then stops the daemon and collects its result with wait_end, or leaves both to the
// destructor. The port sits in a process-wide variable, so with two fixtures alive the latest
// use_port decides which daemon is reached.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    // A missing file reads as an empty string, just as an empty one does.
    s << in.rdbuf();
    return s.str();
}

class Daemon {
public:
    Daemon() {
        port_ = vantrel::testing::free_port();
        use_port();
        paths_ = {.config_path = dir_.path() / "broker.json",
                  .runtime_dir = dir_.path() / "runtime",
                  .state_dir = dir_.path() / "state",
                  .token_path = dir_.path() / "v.ctl"};
    }

    // The control port is read from the environment: each daemon of a test sets
    // its own before it is talked to.
    void use_port() const { ::setenv(control::kControlPortVar, std::to_string(port_).c_str(), 1); }
    ~Daemon() {
        // The future is valid only between start and wait_end. Its own destructor would block
        // until the thread ends, so a test that returns early would hang without this shutdown
        // request.
        if (running_.valid()) {
            use_port();
            (void)control::ctl_request(paths_.token_path, control::request::Shutdown{});
            running_.wait();
        }
    }

    BrokerFactory factory() {
        // The broker shares the script with the fixture, so its counters can still be read once
        // the daemon has ended.
        return [script = script_](quenlo::runtime::Runtime&, std::shared_ptr<LogRing>, std::shared_ptr<LastError>) {
            return std::make_unique<FakeBroker>(script);
        };
    }

    // Blocks until the daemon ends, so tests call it directly only where they expect a refusal.
    error::AppResult<void> run(config::StandaloneBrokerConfig settings, DaemonPaths paths) {
        return run_daemon(std::move(settings), paths, factory());
    }

    // Starts the daemon on a thread and waits until it answers.
    void start(config::StandaloneBrokerConfig settings) {
        // The async policy matters: a deferred task would not run until get(), and no Ping would
        // be answered.
        running_ = std::async(std::launch::async, [this, settings] { return run(settings, paths_); });
        for (int i = 0; i < 250; ++i) {
            auto r = control::ctl_request(paths_.token_path, control::request::Ping{});
            if (r && std::holds_alternative<control::response::Pong>(*r)) return;
            // The 20 ms wait is also the pause between tries: 250 of them give the daemon at least
            // 5 s.
            ASSERT_NE(running_.wait_for(20ms), std::future_status::ready) << "the daemon ended while starting";
        }
        FAIL() << "the daemon never answered";
    }

    // get() empties the future, so call this once per start; the destructor then has nothing left
    // to stop.
    error::AppResult<void> wait_end() { return running_.get(); }

    control::CtlResponse request(const control::CtlRequest& r) {
        auto response = control::ctl_request(paths_.token_path, r);
        EXPECT_TRUE(response) << (response ? "" : response.error());
        return response ? *response : control::CtlResponse{};
    }

    config::TempDir dir_;
    std::uint16_t port_ = 0;
    DaemonPaths paths_;
    std::shared_ptr<BrokerScript> script_ = std::make_shared<BrokerScript>();
    std::future<error::AppResult<void>> running_;
};

config::StandaloneBrokerConfig manual_start() {
    config::StandaloneBrokerConfig s;
    s.auto_start = false;
    return s;
}

TEST(Daemon, ServesWithAPrivateTokenFileAndRemovesItAtShutdown) {
    Daemon d;
    d.start(manual_start());

    const std::string token = file_text(d.paths_.token_path);
    // 28 characters are the 4 of the prefix and 24 more.
    EXPECT_EQ(token.size(), 28u);
    EXPECT_TRUE(token.starts_with("kvh_"));
    EXPECT_EQ(token.find_first_of("\r\n "), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(d.paths_.token_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto state = std::get<control::response::State>(d.request(control::request::GetState{0, 0}));
    EXPECT_EQ(state.new_logs, std::vector<std::string>{kNotAutoStarted});
    EXPECT_EQ(state.total_logs, 1u);
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.settings_rev, 1u);
    EXPECT_EQ(d.script_->starts, 0);

    EXPECT_EQ(d.request(control::request::Start{}), control::CtlResponse(control::response::Ok{"started"}));
    EXPECT_EQ(d.script_->starts, 1);

    EXPECT_EQ(d.request(control::request::Shutdown{}), control::CtlResponse(control::response::Ok{"shutting down"}));
    // The reply to Shutdown can come before the daemon has finished, so the file, broker and port
    // are checked only after this wait.
    EXPECT_TRUE(d.wait_end());
    EXPECT_FALSE(std::filesystem::exists(d.paths_.token_path));
    EXPECT_GE(d.script_->stops_waited, 1);
    EXPECT_FALSE(d.script_->running);
    // The channel is closed with the daemon.
    EXPECT_FALSE(control::connect_loopback(d.port_));
}

TEST(Daemon, ASecondDaemonIsRefusedAndLeavesTheFirstOnesTokenAlone) {
    Daemon d;
    d.start(manual_start());
    const std::string token = file_text(d.paths_.token_path);

    // The same token file: the first daemon answers.
    EXPECT_EQ(d.run(manual_start(), d.paths_),
              std::unexpected(error::AppError("Демон Vantrel уже запущен (127.0.0.1:" + std::to_string(d.port_) + ")")));
    // Another token file: the port is taken; nothing is written.
    DaemonPaths other = d.paths_;
    other.token_path = d.dir_.path() / "other" / "v.ctl";
    // The environment still names the first daemon's port, so with another token path the two
    // collide at the port alone.
    auto r = d.run(manual_start(), other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Не удалось открыть локальный порт 127.0.0.1:" + std::to_string(d.port_) + ": Address already in use");
    EXPECT_FALSE(std::filesystem::exists(other.token_path));

    EXPECT_EQ(file_text(d.paths_.token_path), token);
    EXPECT_EQ(d.request(control::request::Ping{}), control::CtlResponse(control::response::Pong{}));
}

TEST(Daemon, AutoStartStartsTheBrokerOrEndsTheDaemonWithTheStartError) {
    Daemon d;
    config::StandaloneBrokerConfig s;  // auto_start on
    d.start(s);
    EXPECT_EQ(d.script_->starts, 1);
    auto state = std::get<control::response::State>(d.request(control::request::GetState{0, 1}));
    EXPECT_TRUE(state.running);
    EXPECT_TRUE(state.new_logs.empty());

    Daemon broken;  // on a port of its own
    broken.script_->start_error = "Ошибка запуска брокера: bind failed";
    EXPECT_EQ(broken.run(s, broken.paths_),
              std::unexpected(error::AppError("Ошибка запуска брокера: bind failed")));
    EXPECT_FALSE(std::filesystem::exists(broken.paths_.token_path));

    // The script still holds its start error, so getting the port message shows that the settings
    // are checked before the broker is started.
    s.mqtt_port = 0;
    EXPECT_EQ(broken.run(s, broken.paths_), std::unexpected(error::AppError("Порт MQTT не может быть 0")));

    // Constructing the second fixture pointed the environment at its own port; without this the
    // Ping would go there.
    d.use_port();
    EXPECT_EQ(d.request(control::request::Ping{}), control::CtlResponse(control::response::Pong{}));
}

TEST(Daemon, StopsOnTheConsoleShutdownAndOnSigterm) {
    {
        Daemon d;
        d.start(manual_start());
        std::ostringstream out;
        // Compared with true because the result can also hold false, which EXPECT_TRUE would let
        // through.
        EXPECT_EQ(control::ctl_exec(d.paths_.token_path, false, "exit", out), true);
        EXPECT_EQ(out.str(), "OK: shutting down\n");
        EXPECT_TRUE(d.wait_end());
        EXPECT_FALSE(std::filesystem::exists(d.paths_.token_path));
    }
    {
        Daemon d;
        // The signal below goes to the test process itself, so the daemon must already be handling
        // SIGTERM when start returns, or the default action would end the whole run.
        d.start(manual_start());
        ::kill(::getpid(), SIGTERM);
        EXPECT_TRUE(d.wait_end());
        EXPECT_FALSE(std::filesystem::exists(d.paths_.token_path));
    }
}

}  // namespace
}  // namespace vantrel::runner
