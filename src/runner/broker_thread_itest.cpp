// The daemon's broker thread with the engine's real broker on a loopback port.
#include "runner/broker_thread.hpp"

#include "runtime/runtime.hpp"
#include "testing/child_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace vantrel::runner {
namespace {

using namespace std::chrono_literals;

quenlo::broker::config::BrokerConfig loopback_config(unsigned short port) {
    quenlo::broker::config::BrokerConfig config;
    config.bind_addresses = {quenlo::broker::config::SocketAddress::v4({127, 0, 0, 1}, port)};
    config.storage_config.enable_persistence = false;
    return config;
}

TEST(BrokerThreadWithEngine, StartServesClientsAndStopsInOrder) {
    // Declared before the broker, so destroyed after it: the broker's destructor still stops and
    // joins a thread that uses this runtime.
    quenlo::runtime::Runtime runtime{2};
    auto log = std::make_shared<LogRing>();
    auto last_error = std::make_shared<LastError>();
    BrokerThread broker(runtime, log, last_error);
    const unsigned short port = vantrel::testing::free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);

    ASSERT_TRUE(broker.start(loopback_config(port)));
    EXPECT_TRUE(vantrel::testing::wait_for_port(port, 10s));
    // Read before the stop, because stop_and_wait drops the handle's statistics.
    EXPECT_NE(broker.stats(), nullptr);
    // An open port does not prove that the ready line is logged, since a separate task pushes it.
    // Stopping earlier could end the run without that line. If the deadline passes, the comparison
    // of lines below fails.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log->total() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);

    broker.stop_and_wait();
    EXPECT_FALSE(broker.running());
    // The order is fixed: start() pushes the first line before it creates the thread, and the run
    // joins the ready notice before the stop line is pushed.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                "Брокер запускается на [" + address + "]...",
                                "Брокер готов и принимает подключения (" + address + ")",
                                "Брокер остановлен",
                            }));
    EXPECT_EQ(last_error->get(), std::nullopt);
}

TEST(BrokerThreadWithEngine, APortInUseIsRefusedToTheCaller) {
    quenlo::runtime::Runtime runtime{2};
    auto log = std::make_shared<LogRing>();
    auto last_error = std::make_shared<LastError>();
    BrokerThread broker(runtime, log, last_error);
    boost::asio::io_context io;
    const unsigned short port = vantrel::testing::free_port();
    // The constructor opens, binds and listens at once, so the port stays taken until the test
    // ends, without running the io_context.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), port});

    const auto started = broker.start(loopback_config(port));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Ошибка запуска брокера: ")) << started.error();
    EXPECT_FALSE(broker.running());
    // A failed build returns from start() before the starting line is pushed and before a thread
    // exists, so nothing reaches the log or the error slot.
    EXPECT_EQ(log->total(), 0u);
    EXPECT_EQ(last_error->get(), std::nullopt);
}

}  // namespace
}  // namespace vantrel::runner
