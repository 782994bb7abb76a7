// The real program running a broker in the foreground, with mosquitto's command-line
// clients as the peers: an engine configuration stopped by signals, the managed
// mode stopped by its parent through standard input, and two programs bridged to
// each other through their application settings.
#include "broker/config/compact_json.hpp"
#include "config/settings.hpp"
#include "testing/child_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>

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

// The lines of a mosquitto_sub's output that begin with `prefix`.
std::size_t lines_with(const std::string& text, std::string_view prefix) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        n += std::string_view(text).substr(at, end - at).starts_with(prefix);
        at = end + 1;
    }
    return n;
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class BridgedPrograms : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testing::scratch_dir("bridged"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A program on `port` whose bridge (the settings' defaults: MQTT 3.1.1,
    // "#" out and in) goes to `remote_port` as `client_id`.
    std::unique_ptr<ChildProcess> start(const std::string& name, unsigned short port, unsigned short remote_port,
                                        const std::string& client_id) {
        const auto home = dir_ / name;
        std::filesystem::create_directories(home);
        config::StandaloneBrokerConfig s;
        s.bind_mode = config::BindMode::LocalOnly;
        s.mqtt_port = port;
        s.storage_dir = (home / "storage").string();
        s.bridge.enabled = true;
        s.bridge.host = "127.0.0.1";
        s.bridge.port = remote_port;
        s.bridge.client_id = client_id;
        const auto path = home / "broker.json";
        testing::write_text_file(path, s.serialize_pretty());
        // Managed: the broker runs in this process, with no control channel.
        auto p = std::make_unique<ChildProcess>(
            std::vector<std::string>{program_path(), "--managed", "-c", path.string()},
            ChildProcess::Options{.env_extra = {"TMPDIR=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                                "VANTREL_CTL_PORT=" + std::to_string(testing::free_port())}});
        EXPECT_TRUE(testing::wait_for_port(port, 15s)) << p->err();
        return p;
    }

    std::unique_ptr<ChildProcess> subscriber(unsigned short port) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-v",
                                     "-t", "t/#", "-W", "120"},
            ChildProcess::Options{.stdin_pipe = false});
    }

    std::filesystem::path dir_;
};

// Each broker's bridge speaks MQTT 3.1.1 with a client identifier the other
// broker does not know: only the mark of its CONNECT says it is a bridge. A
// message published on A reaches A's subscriber once and B's twice (over A's
// bridge and over B's), and nothing moves once the publisher has stopped.
TEST_F(BridgedPrograms, TwoProgramsBridgedOver311PassEachMessageOncePerBridge) {
    const unsigned short port_a = testing::free_port(), port_b = testing::free_port();
    auto a = start("a", port_a, port_b, "c_bridge");
    auto b = start("b", port_b, port_a, "d_bridge");
    const std::string subscribed = "Bridge 'vantrel_bridge' subscribed to remote topic: #";
    ASSERT_TRUE(within(30s, [&] {
        return a->err().find(subscribed) != std::string::npos && b->err().find(subscribed) != std::string::npos;
    })) << a->err() << b->err();

    auto on_a = subscriber(port_a), on_b = subscriber(port_b);
    // Both subscribers are in once a message published on A reaches them.
    ASSERT_TRUE(within(15s, [&] {
        (void)testing::mosquitto("mosquitto_pub", port_a, {"-q", "1", "-t", "t/ready", "-m", "x"});
        return lines_with(on_a->out(), "t/ready ") > 0 && lines_with(on_b->out(), "t/ready ") > 0;
    }));

    constexpr std::size_t kMessages = 100;
    std::string lines;
    for (std::size_t i = 0; i < kMessages; ++i) lines += std::to_string(i) + "\n";
    ChildProcess publisher({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_a), "-q", "1", "-t", "t/a",
                            "-l"});
    publisher.write_stdin(lines);
    publisher.close_stdin();
    ASSERT_EQ(publisher.wait_exit(30s), 0) << publisher.err();

    EXPECT_TRUE(within(30s, [&] {
        return lines_with(on_a->out(), "t/a ") >= kMessages && lines_with(on_b->out(), "t/a ") >= 2 * kMessages;
    }));
    std::this_thread::sleep_for(1s);  // for what would go round to come back
    const std::size_t got_a = lines_with(on_a->out(), "t/a "), got_b = lines_with(on_b->out(), "t/a ");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(lines_with(on_a->out(), "t/a "), got_a) << "still moving";
    EXPECT_EQ(lines_with(on_b->out(), "t/a "), got_b) << "still moving";
    EXPECT_EQ(got_a, kMessages);
    EXPECT_EQ(got_b, 2 * kMessages);

    for (auto* p : {on_a.get(), on_b.get()}) p->signal(SIGTERM);
    for (auto* p : {a.get(), b.get()}) {
        p->close_stdin();
        EXPECT_EQ(p->wait_exit(15s), 0) << p->err();
    }
}

}  // namespace
}  // namespace vantrel::cli
