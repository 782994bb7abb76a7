#include "runner/broker_thread.hpp"

#include "broker/storage/retained_snapshot.hpp"
#include "runner/scripted_engine_broker_for_tests.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vantrel::runner {
namespace {

using namespace std::chrono_literals;
using quenlo::broker::config::BrokerConfig;
using quenlo::broker::config::SocketAddress;
using testing::EngineScript;

constexpr const char* kAddresses = "127.0.0.1:18830, [::1]:18830";

BrokerConfig two_addresses() {
    BrokerConfig config;
    config.bind_addresses = {SocketAddress::v4({127, 0, 0, 1}, 18830),
                             SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 18830)};
    return config;
}

// Polls a condition that another thread makes true, within a deadline.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds within = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class BrokerThreadTest : public ::testing::Test {
protected:
    BrokerThread& make(BrokerThreadTiming timing = {}) {
        broker_.emplace(runtime_, log_, last_error_, testing::scripted_builder(script_), timing);
        return *broker_;
    }

    quenlo::runtime::Runtime runtime_{2};
    std::shared_ptr<LogRing> log_ = std::make_shared<LogRing>();
    std::shared_ptr<LastError> last_error_ = std::make_shared<LastError>();
    std::shared_ptr<EngineScript> script_ = std::make_shared<EngineScript>();
    std::optional<BrokerThread> broker_;
};

TEST_F(BrokerThreadTest, StartReadyStopLeaveThreeLinesWithTheSameAddresses) {
    script_->ready_at_start = false;
    auto& broker = make();
    broker.stop_and_wait();  // nothing started: returns at once, nothing said
    last_error_->set("from an earlier run");

    ASSERT_TRUE(broker.start(two_addresses()));
    EXPECT_TRUE(broker.running());
    EXPECT_EQ(broker.stats(), script_->stats);
    EXPECT_EQ(last_error_->get(), std::nullopt);
    EXPECT_EQ(log_->lines(), std::vector<std::string>{std::string("Брокер запускается на [") + kAddresses + "]..."});

    // A second start while it runs changes nothing.
    ASSERT_TRUE(broker.start(two_addresses()));
    EXPECT_EQ(script_->builds, 1);
    EXPECT_EQ(log_->total(), 1u);

    script_->make_ready.trigger();
    ASSERT_TRUE(eventually([&] { return log_->total() == 2; }));
    broker.stop_and_wait();
    EXPECT_FALSE(broker.running());
    EXPECT_EQ(broker.stats(), nullptr);
    EXPECT_EQ(log_->lines(), (std::vector<std::string>{
                                 std::string("Брокер запускается на [") + kAddresses + "]...",
                                 std::string("Брокер готов и принимает подключения (") + kAddresses + ")",
                                 "Брокер остановлен",
                             }));
    EXPECT_EQ(last_error_->get(), std::nullopt);
}

TEST_F(BrokerThreadTest, StartsThatCannotBuildOnlyReturnTheirText) {
    struct Case {
        const char* name;
        std::optional<quenlo::MqttError> build_error;
        bool no_sender;
        std::string expected;
    };
    const Case cases[] = {
        {"listener", quenlo::MqttError::io("Address already in use"), false,
         "Ошибка запуска брокера: IO error: Address already in use"},
        {"no stop", std::nullopt, true, "shutdown_sender недоступен"},
    };
    for (const Case& c : cases) {
        script_->build_error = c.build_error;
        script_->no_sender = c.no_sender;
        auto& broker = make();
        last_error_->set("old");
        const auto started = broker.start(BrokerConfig{});
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error(), c.expected) << c.name;
        EXPECT_FALSE(broker.running()) << c.name;
        EXPECT_EQ(broker.stats(), nullptr) << c.name;
        EXPECT_EQ(log_->total(), 0u) << c.name;
        EXPECT_EQ(last_error_->get(), std::nullopt) << c.name;
    }
}

TEST_F(BrokerThreadTest, ARunThatFailsBeforeReadinessLeavesItsErrorAndEnds) {
    script_->run_error = quenlo::MqttError::io("disk gone");
    auto& broker = make();
    ASSERT_TRUE(broker.start(two_addresses()));
    script_->run_failure.trigger();

    ASSERT_TRUE(eventually([&] { return !broker.running(); }));
    EXPECT_EQ(broker.stats(), nullptr);
    const std::string failure = "Брокер остановлен с ошибкой: IO error: disk gone";
    EXPECT_EQ(log_->lines(), (std::vector<std::string>{std::string("Брокер запускается на [") + kAddresses + "]...", failure}));
    EXPECT_EQ(last_error_->get(), failure);

    // The next start empties the slot again and runs a new broker.
    script_->run_error.reset();
    ASSERT_TRUE(broker.start(two_addresses()));
    EXPECT_EQ(last_error_->get(), std::nullopt);
    EXPECT_TRUE(broker.running());
}

TEST_F(BrokerThreadTest, RequestStopSendsWithoutWaitingAndTheHandleKeepsTheThreadUntilReaped) {
    auto& broker = make();
    ASSERT_TRUE(broker.start(BrokerConfig{}));
    ASSERT_TRUE(eventually([&] { return log_->total() == 2; }));
    script_->hold_after_stop = true;

    broker.request_stop();
    EXPECT_TRUE(script_->stop.is_triggered());
    EXPECT_TRUE(broker.running());  // still held by `let_go`
    EXPECT_NE(broker.stats(), nullptr);

    script_->let_go.trigger();
    ASSERT_TRUE(eventually([&] { return !broker.running(); }));
    EXPECT_EQ(broker.stats(), nullptr);
    EXPECT_EQ(log_->lines().back(), "Брокер остановлен");
}

TEST_F(BrokerThreadTest, ABrokerThatWillNotStopIsLetGoAfterTheWait) {
    script_->hold_after_stop = true;
    auto& broker = make({.stop_wait = 150ms, .poll_step = 5ms});
    ASSERT_TRUE(broker.start(BrokerConfig{}));

    const auto before = std::chrono::steady_clock::now();
    broker.stop_and_wait();
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2s);
    EXPECT_FALSE(broker.running());
    EXPECT_EQ(broker.stats(), nullptr);

    // The let-go thread still ends by itself when its broker does.
    script_->let_go.trigger();
    EXPECT_TRUE(eventually([&] { return log_->total() == 3; }));
    EXPECT_EQ(log_->lines().back(), "Брокер остановлен");
}

// A broker whose retained snapshot fails at its stop leaves its retained
// messages with the handle; the next start that builds a broker hands them
// over, a start that cannot build keeps them, and one broker's messages are
// never handed twice.
TEST_F(BrokerThreadTest, RetainedMessagesABrokerCouldNotWriteGoToTheNextBrokerBuilt) {
    auto carried = std::make_shared<quenlo::broker::storage::RetainedMap>();
    (*carried)["a/b"] = std::make_shared<const quenlo::broker::storage::RetainedMessage>();
    (*carried)["c"] = std::make_shared<const quenlo::broker::storage::RetainedMessage>();
    script_->unsaved_at_stop = carried;
    auto& broker = make();
    ASSERT_TRUE(broker.start(BrokerConfig{}));
    EXPECT_EQ(broker.unsaved_retained(), std::nullopt);
    broker.stop_and_wait();
    const UnsavedRetained unsaved{2, "IO error: " + std::string(testing::kFullDisk)};
    EXPECT_EQ(broker.unsaved_retained(), unsaved);
    EXPECT_EQ(last_error_->get(), "Брокер остановлен с ошибкой: " + unsaved.error);

    // The script's stop is a latch: a fresh one for the brokers that follow.
    script_->stop = {};
    script_->unsaved_at_stop = nullptr;
    script_->build_error = quenlo::MqttError::io("Address already in use");
    ASSERT_FALSE(broker.start(BrokerConfig{}));
    EXPECT_EQ(broker.unsaved_retained(), unsaved);
    script_->build_error.reset();
    ASSERT_TRUE(broker.start(BrokerConfig{}));
    EXPECT_EQ(broker.unsaved_retained(), std::nullopt);
    broker.stop_and_wait();
    EXPECT_EQ(broker.unsaved_retained(), std::nullopt);

    // A broker that ends by itself is reaped with what it left.
    script_->stop = {};
    script_->unsaved_at_stop = carried;
    ASSERT_TRUE(broker.start(BrokerConfig{}));
    script_->stop.trigger();
    ASSERT_TRUE(eventually([&] { return !broker.running(); }));
    EXPECT_EQ(broker.unsaved_retained(), unsaved);
    EXPECT_EQ(script_->carried, (std::vector<RetainedCarry>{nullptr, carried, carried, nullptr}));
}

// A broker still writing its retained snapshot when the stop's wait is over
// goes on by itself, and the next start takes its set and snapshot over; its
// write failing then costs nothing (the running broker has the messages), so
// the line says so, with no last error and nothing held for later. A stop
// keeps the set for a start that follows at once; let go, nothing of an ended
// broker is kept: the directory is free, and the next start reads the files.
TEST_F(BrokerThreadTest, ABrokerStillWritingItsSnapshotHandsItsSetToTheNextStart) {
    namespace storage = quenlo::broker::storage;
    auto store = std::make_shared<storage::RetainedStore>();
    store->map["a"] = std::make_shared<const storage::RetainedMessage>();
    store->map["b"] = std::make_shared<const storage::RetainedMessage>();
    auto snapshot = std::make_shared<storage::RetainedSnapshot>("/nonexistent/retained", storage::SnapshotState{2, 0, 0});
    script_->retained = {store, snapshot};
    script_->write_after_stop = true;
    auto& broker = make({.stop_wait = 5s, .write_wait = 100ms, .poll_step = 5ms});
    ASSERT_TRUE(broker.start(BrokerConfig{}));
    ASSERT_TRUE(eventually([&] { return log_->total() == 2; }));

    const auto before = std::chrono::steady_clock::now();
    broker.stop_and_wait();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(broker.running());
    EXPECT_EQ(broker.writing(), 2u);
    EXPECT_FALSE(broker.wait_written(10ms));

    script_->stop = {};  // a fresh latch for the next broker
    script_->unsaved_at_stop = std::make_shared<const storage::RetainedMap>(store->map);
    ASSERT_TRUE(broker.start(BrokerConfig{}));
    ASSERT_EQ(script_->taken.size(), 2u);
    EXPECT_FALSE(script_->taken[0]);
    EXPECT_EQ(script_->taken[1].store, store);
    EXPECT_EQ(script_->taken[1].snapshot, snapshot);

    script_->let_go.trigger();  // the stopped broker's write ends, and fails
    EXPECT_TRUE(broker.wait_written(5s));
    EXPECT_EQ(broker.writing(), std::nullopt);
    const std::string taken_over = "Снимок удерживаемых сообщений не записан: IO error: " +
                                   std::string(testing::kFullDisk) + "; " + std::string(kTakenByNewBroker) +
                                   " (сообщений: 2)";
    EXPECT_EQ(std::ranges::count(log_->lines(), taken_over), 1) << ::testing::PrintToString(log_->lines());
    EXPECT_EQ(std::ranges::count(log_->lines(), "Брокер остановлен"), 0);
    EXPECT_EQ(last_error_->get(), std::nullopt);
    EXPECT_EQ(broker.unsaved_retained(), std::nullopt);
    EXPECT_TRUE(broker.running());

    // Written at the stop this time: the stop keeps the set for a start that
    // follows at once (a restart reads nothing back)...
    script_->unsaved_at_stop = nullptr;
    broker.stop_and_wait();
    EXPECT_EQ(broker.writing(), std::nullopt);
    script_->stop = {};
    ASSERT_TRUE(broker.start(BrokerConfig{}));
    ASSERT_EQ(script_->taken.size(), 3u);
    EXPECT_EQ(script_->taken[2].store, store);
    // ...and let go after a stop, nothing of it is kept once its broker is gone.
    broker.stop_and_wait();
    broker.release_stopped();
    script_->retained = {};
    store.reset();
    snapshot.reset();
    script_->stop = {};
    ASSERT_TRUE(broker.start(BrokerConfig{}));
    ASSERT_EQ(script_->taken.size(), 4u);
    EXPECT_FALSE(script_->taken[3]);
}

// A broker without a retained snapshot that is slow to end after its stop
// is not said to write one: the stop's reply adds nothing, and the daemon
// still waits for it before it ends.
TEST_F(BrokerThreadTest, ABrokerWithoutASnapshotIsNeverSaidToWriteOne) {
    script_->write_after_stop = true;
    auto& broker = make({.stop_wait = 5s, .write_wait = 100ms, .poll_step = 5ms});
    ASSERT_TRUE(broker.start(BrokerConfig{}));
    broker.stop_and_wait();
    EXPECT_EQ(broker.writing(), std::nullopt);
    EXPECT_FALSE(broker.wait_written(10ms));
    script_->let_go.trigger();
    EXPECT_TRUE(broker.wait_written(5s));
}

TEST(ListenerAddressText, UsualFormsJoinedWithCommas) {
    EXPECT_EQ(listener_address_text({}), "");
    EXPECT_EQ(listener_address_text(BrokerConfig{}.bind_addresses), "0.0.0.0:1883, [::]:1883");
}

}  // namespace
}  // namespace vantrel::runner
