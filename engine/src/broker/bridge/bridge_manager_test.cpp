// The manager without a network: bridges whose tasks never run (their
// executor's io_context is not run) stay unconnected, so every message they
// take lands in their pending queue, which the reports show.
#include "broker/bridge/bridge_manager.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "broker/bridge/bridge_connection.hpp"
#include "broker/bridge/loop_prevention.hpp"
#include "broker/bridge/test_messages.hpp"
#include "broker/router/message_router.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

using config::Duration;
using testing::message;
constexpr std::string_view kManager = "quenlo::broker::bridge::manager";

config::BridgeConfig bridge(std::string name) {
    config::BridgeConfig c;
    c.name = std::move(name);
    c.client_id = c.name + "-client";
    c.remote_address = "127.0.0.1:1";
    c.topics.push_back({"#", config::TopicDirection::both, config::QoS::AtLeastOnce, {}, {}});
    return c;
}

struct ManagerFixture {
    boost::asio::io_context io;  // never run: the bridge tasks stay unstarted
    std::shared_ptr<router::MessageRouter> router = std::make_shared<router::MessageRouter>();
    BridgeManager manager{router};

    std::vector<std::size_t> pending() const {
        std::vector<std::size_t> out;
        for (const auto& r : manager.reports()) out.push_back(r.pending);
        return out;
    }
};

TEST(BridgeManager, RefusedConfigurationsShowTheirReason) {
    struct Case {
        const char* name;
        void (*change)(config::BridgeConfig&);
        const char* text;
    };
    const Case cases[] = {
        {"empty name", [](config::BridgeConfig& c) { c.name.clear(); },
         "Configuration error: Configuration error: Bridge name cannot be empty"},
        {"empty client id", [](config::BridgeConfig& c) { c.client_id.clear(); },
         "Configuration error: Configuration error: Client ID cannot be empty"},
        {"no mapping", [](config::BridgeConfig& c) { c.topics.clear(); },
         "Configuration error: Configuration error: Bridge must have at least one topic mapping"},
        {"empty pattern", [](config::BridgeConfig& c) { c.topics.push_back({}); },
         "Configuration error: Configuration error: Topic pattern cannot be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerFixture f;
        auto config = bridge("b");
        c.change(config);
        auto added = f.manager.add_bridge(f.io.get_executor(), config);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().to_string(), c.text);
        EXPECT_TRUE(f.manager.reports().empty());
        EXPECT_TRUE(f.manager.tasks().empty());
    }
    ManagerFixture f;
    auto empty_remote = bridge("b");
    empty_remote.remote_address.clear();
    EXPECT_TRUE(f.manager.add_bridge(f.io.get_executor(), empty_remote));
}

TEST(BridgeManager, SecondBridgeOfTheSameNameIsRefused) {
    log::Capture logs;
    ManagerFixture f;
    ASSERT_TRUE(f.manager.add_bridge(f.io.get_executor(), bridge("up")));
    auto again = f.manager.add_bridge(f.io.get_executor(), bridge("up"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Configuration error: Bridge 'up' already exists");
    EXPECT_EQ(f.manager.reports().size(), 1u);
    EXPECT_EQ(f.manager.tasks().size(), 1u);
    std::size_t starts = 0;
    for (const auto& e : logs.events()) starts += e.message == "Starting bridge 'up'";
    EXPECT_EQ(starts, 1u);
}

TEST(BridgeManager, FirstBridgeFixesTheLoopPreventionSettings) {
    log::Capture logs;
    ManagerFixture f;
    auto refused = bridge("");
    refused.loop_prevention_ttl = Duration::from_secs(60);
    EXPECT_FALSE(f.manager.add_bridge(f.io.get_executor(), refused));  // refused, yet its settings stay
    auto shorter = bridge("b");
    shorter.loop_prevention_ttl = Duration(60, 500'000'000);  // differs below one second only
    ASSERT_TRUE(f.manager.add_bridge(f.io.get_executor(), shorter));
    ASSERT_NE(f.manager.loop_prevention(), nullptr);
    EXPECT_EQ(f.manager.loop_prevention()->ttl(), Duration::from_secs(60));
    EXPECT_EQ(f.manager.loop_prevention()->max_size(), 10000u);
    bool warned = false;
    for (const auto& e : logs.events()) {
        if (e.message != "Bridge has different loop prevention settings than active config; using active config") continue;
        warned = true;
        EXPECT_EQ(e.rendered(),
                  "Bridge has different loop prevention settings than active config; using active config bridge=b "
                  "bridge_ttl_secs=60 bridge_cache_size=10000 active_ttl_secs=60 active_cache_size=10000");
    }
    EXPECT_TRUE(warned);
}

TEST(BridgeManager, EveryBridgeTakesAMessageOnceAndNeverASysOne) {
    log::Capture logs;
    ManagerFixture f;
    ASSERT_TRUE(f.manager.add_bridge(f.io.get_executor(), bridge("one")));
    ASSERT_TRUE(f.manager.add_bridge(f.io.get_executor(), bridge("two")));

    f.manager.handle_outgoing(message("$SYS/broker/uptime"));
    EXPECT_EQ(f.pending(), (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(f.manager.loop_prevention()->size(), 0u);  // no fingerprint either
    EXPECT_TRUE(logs.contains(log::Level::Debug, kManager, "skipping $SYS topic"));

    f.manager.handle_outgoing(message("$SYS"));  // "#" takes no "$" topic: only a mapping naming it would
    EXPECT_EQ(f.pending(), (std::vector<std::size_t>{0, 0}));
    f.manager.handle_outgoing(message("a/b"));
    EXPECT_EQ(f.pending(), (std::vector<std::size_t>{1, 1}));
    EXPECT_TRUE(logs.contains(log::Level::Debug, kManager, "forwarding to bridges"));

    f.manager.handle_outgoing(message("a/b"));  // a local client's repeat is a message of its own
    EXPECT_EQ(f.pending(), (std::vector<std::size_t>{2, 2}));
    EXPECT_FALSE(logs.contains(log::Level::Debug, kManager, "Message loop detected, not forwarding to bridges"));
    f.manager.handle_outgoing(message("a/b", "other payload"));
    EXPECT_EQ(f.pending(), (std::vector<std::size_t>{3, 3}));

    f.manager.stop_all();  // a stopped bridge keeps nothing
    f.manager.handle_outgoing(message("c"));
    EXPECT_EQ(f.pending(), (std::vector<std::size_t>{3, 3}));
}

TEST(BridgeManager, AMessageNoMappingTakesLeavesNothingBehind) {
    ManagerFixture f;
    auto narrow = bridge("narrow");
    narrow.topics = {{"mapped/#", config::TopicDirection::out, config::QoS::AtLeastOnce, {}, {}},
                     {"down/#", config::TopicDirection::in, config::QoS::AtLeastOnce, {}, {}}};
    ASSERT_TRUE(f.manager.add_bridge(f.io.get_executor(), narrow));
    EXPECT_TRUE(f.manager.takes("mapped/a"));
    EXPECT_FALSE(f.manager.takes("down/a")) << "inbound only";
    EXPECT_FALSE(f.manager.takes("$SYS/broker/uptime"));
    for (int i = 0; i < 1000; ++i) f.manager.handle_outgoing(message("local/" + std::to_string(i % 7), std::to_string(i)));
    EXPECT_EQ(f.pending(), (std::vector<std::size_t>{0}));
    EXPECT_EQ(f.manager.loop_prevention()->size(), 0u);
    f.manager.handle_outgoing(message("mapped/a"));
    EXPECT_EQ(f.pending(), (std::vector<std::size_t>{1}));
}

TEST(BridgeManager, PendingQueueKeepsTheNewestThousand) {
    log::Capture logs;
    ManagerFixture f;
    ASSERT_TRUE(f.manager.add_bridge(f.io.get_executor(), bridge("q")));
    for (int i = 0; i < 1001; ++i) f.manager.handle_outgoing(message("t/" + std::to_string(i)));
    EXPECT_EQ(f.pending(), (std::vector<std::size_t>{1000}));
    std::size_t warnings = 0;
    for (const auto& e : logs.events()) warnings += e.message == "pending message queue full, dropping oldest message";
    EXPECT_EQ(warnings, 1u);

    PendingQueue queue("q", 3);
    for (auto t : {"1", "2", "3", "4"}) queue.push(message(t), /*connected=*/false);
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.pop()->topic.str(), "2");
    EXPECT_EQ(queue.pop()->topic.str(), "3");
    EXPECT_EQ(queue.pop()->topic.str(), "4");
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace quenlo::broker::bridge
