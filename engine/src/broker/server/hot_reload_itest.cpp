// Hot reload through a running broker: a watcher attached before run() on a
// JSON file, its changes reaching the admission of new clients, and the
// manual trigger.
#include "broker/auth/test_temp_dir.hpp"
#include "broker/config/compact_json.hpp"
#include "broker/hot_reload/config_watcher.hpp"
#include "broker/server/mqtt_broker.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace quenlo::broker::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestBroker;

// The file appears at once with its time: a watcher that looked between the
// write and the time set would otherwise record the write's own time, and a
// later write stamped older than that would still read as a change to it.
void write_config(const std::filesystem::path& path, const config::BrokerConfig& config,
                  std::filesystem::file_time_type modified) {
    std::string text;
    ASSERT_TRUE(config::write_broker_config_json(config, text));
    auto staged = path;
    staged += ".new";
    std::ofstream(staged, std::ios::binary) << text;
    std::filesystem::last_write_time(staged, modified);
    std::filesystem::rename(staged, path);
}

std::size_t applied(const log::Capture& logs) {
    const auto events = logs.events();
    return std::count_if(events.begin(), events.end(), [](const log::Event& e) {
        return e.target == "quenlo::broker::server" && e.message == "Config watch updated for new connections";
    });
}

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool connack(RawClient& client, const std::string& id) {
    client.send_connect(id, true);
    const auto packet = client.read_packet();
    return packet && (*packet)[0] == 0x20;
}

TEST(BrokerHotReload, TheWatchedFileAndTheTriggerReachNewConnections) {
    log::Capture logs;
    auth::testing::TempDir dir;
    const auto path = dir.path() / "engine.json";
    auto config = testing::loopback_config();
    config.max_clients = 10;
    const auto start_time = std::filesystem::file_time_type::clock::now();
    write_config(path, config, start_time);

    TestBroker broker;
    std::optional<ManualReloadTrigger> reload;
    ASSERT_TRUE(broker.start(config, {}, [&](MqttBroker& b) {
        b.attach_config_watcher(std::make_shared<hot_reload::ConfigWatcher>(path, config, 20ms));
        reload = b.manual_reload_trigger();
    }));
    const std::uint16_t port = broker.port(ListenerKind::Tcp);
    RawClient first(port), second(port);
    ASSERT_TRUE(connack(first, "first"));
    ASSERT_TRUE(connack(second, "second"));
    const auto stats = broker.broker().stats();
    ASSERT_TRUE(eventually([&] { return stats->clients_connected.load() == 2; }));

    // Lowered below the clients connected: nobody leaves, newcomers are refused.
    config.max_clients = 1;
    write_config(path, config, start_time + 10s);
    ASSERT_TRUE(eventually([&] { return applied(logs) == 1; }));
    RawClient third(port);
    EXPECT_FALSE(connack(third, "third"));
    const std::uint8_t ping[] = {0xC0, 0x00};
    boost::asio::write(first.socket(), boost::asio::buffer(ping));
    EXPECT_EQ(first.read_packet(), (std::vector<std::uint8_t>{0xD0, 0x00})) << "still connected";

    // The trigger re-reads the file even though its time went backwards,
    // which the watcher ignores.
    config.max_clients = 10;
    write_config(path, config, start_time - 100s);
    ASSERT_EQ(reload->try_send({}), runtime::TrySend::Sent);
    ASSERT_TRUE(eventually([&] { return applied(logs) == 2; }));
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenlo::broker::server", "Manual config reload triggered"));
    RawClient fourth(port);
    EXPECT_TRUE(connack(fourth, "fourth"));

    broker.stop();
    EXPECT_TRUE(logs.contains(log::Level::Debug, "quenlo::broker::server", "Config change listener shutting down"));
    ASSERT_TRUE(broker.outcome());
    EXPECT_TRUE(*broker.outcome());
}

}  // namespace
}  // namespace quenlo::broker::server
