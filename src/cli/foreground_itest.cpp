// The real program running a broker in the foreground, with mosquitto's command-line
// clients as the peers: an engine configuration stopped by signals, and the managed
// mode stopped by its parent through standard input.
#include "broker/config/compact_json.hpp"
#include "config/settings.hpp"
#include "testing/child_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <csignal>

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Finished;
using testing::mosquitto;
using testing::program_path;

class ForegroundProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::scratch_dir("fg");
        port_ = testing::free_port();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write_engine_config() {
        quenlo::broker::config::BrokerConfig cfg;
        cfg.bind_addresses = {quenlo::broker::config::SocketAddress::v4({127, 0, 0, 1}, port_)};
        cfg.storage_config.base_dir = dir_ / "storage";
        std::string text;
        EXPECT_TRUE(quenlo::broker::config::write_broker_config_json(cfg, text));
        const auto path = dir_ / "engine.json";
        testing::write_text_file(path, text);
        return path.string();
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
        args.insert(args.begin(), program_path());
        // The runtime directory of application settings goes under the test's folder.
        auto p = std::make_unique<ChildProcess>(
            std::move(args),
            ChildProcess::Options{.env_extra = {"TMPDIR=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string()}});
        EXPECT_TRUE(testing::wait_for_port(port_, 15s)) << p->err();
        return p;
    }

    Finished sub(std::vector<std::string> args) { return mosquitto("mosquitto_sub", port_, std::move(args)); }
    Finished pub(std::vector<std::string> args) { return mosquitto("mosquitto_pub", port_, std::move(args)); }

    std::filesystem::path dir_;
    unsigned short port_ = 0;
};

// Messages flow between real clients; Ctrl+C stops the broker in order, and what
// file storage held (a queued message of a persistent session and a retained message)
// is there again after a restart.
TEST_F(ForegroundProcess, EngineConfigurationServesClientsAndKeepsStorageAcrossCtrlC) {
    const std::string config = write_engine_config();
    auto broker = start({"-c", config});

    // A persistent session subscribes, leaves, and collects what was sent meanwhile.
    const std::vector<std::string> keeper = {"-i", "keeper", "-c", "-q", "1", "-t", "q/#"};
    auto joined = keeper;
    joined.push_back("-E");
    ASSERT_EQ(sub(joined).code, 0);
    ASSERT_EQ(pub({"-q", "1", "-t", "q/a", "-m", "one"}).code, 0);
    auto collect = keeper;
    collect.insert(collect.end(), {"-C", "1", "-W", "10"});
    const Finished first = sub(collect);
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "one\n");

    ASSERT_EQ(pub({"-q", "1", "-t", "q/b", "-m", "two"}).code, 0);
    ASSERT_EQ(pub({"-q", "1", "-r", "-t", "r/x", "-m", "kept"}).code, 0);
    broker->signal(SIGINT);
    EXPECT_EQ(broker->wait_exit(15s), 0) << broker->err();
    EXPECT_EQ(broker->err().find("Error: "), std::string::npos) << broker->err();

    auto again = start({"-c", config});
    const Finished queued = sub(collect);
    EXPECT_EQ(queued.out, "two\n") << queued.err;
    const Finished retained = sub({"-t", "r/x", "-C", "1", "-W", "10"});
    EXPECT_EQ(retained.out, "kept\n") << retained.err;
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_exit(15s), 0) << again->err();
}

// The parent of a managed broker stops it by closing, or writing to, our input.
TEST_F(ForegroundProcess, ManagedRunOfApplicationSettingsStopsOnInput) {
    config::StandaloneBrokerConfig settings;
    settings.bind_mode = config::BindMode::LocalOnly;
    settings.mqtt_port = port_;
    settings.storage_dir = (dir_ / "storage").string();
    const auto path = dir_ / "broker.json";
    testing::write_text_file(path, settings.serialize_pretty());

    for (const bool close_input : {true, false}) {
        auto broker = start({"--managed", "-c", path.string()});
        ASSERT_EQ(pub({"-t", "t", "-m", "hello"}).code, 0);
        EXPECT_TRUE(broker->running());
        if (close_input) {
            broker->close_stdin();
        } else {
            broker->write_stdin("q");
        }
        EXPECT_EQ(broker->wait_exit(15s), 0) << broker->err();
    }
}

TEST_F(ForegroundProcess, AListenerThatCannotBindEndsTheRunAtOnce) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), port_});
    const Finished got = testing::run_program({"-c", write_engine_config()});
    EXPECT_EQ(got.code, 1);
    // The engine's log lines come first; the last line is the error in its debug form.
    const auto at = got.err.rfind("Error: ");
    ASSERT_NE(at, std::string::npos) << got.err;
    EXPECT_TRUE(got.err.substr(at).starts_with("Error: Configuration(\"Failed to bind")) << got.err;
}

}  // namespace
}  // namespace vantrel::cli
