// The broker's sockets on Linux: IPv4 and IPv6 wildcards share a port, a
// restarted broker binds its port again at once, and a peer that vanishes
// mid-write does not take the process with it.
#include "broker/server/mqtt_broker.hpp"
#include "broker/server/testing/test_broker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quenlo::broker::server {
namespace {

using testing::RawClient;
using testing::TestBroker;

// A port free on both the IPv4 and the IPv6 wildcard right now.
std::optional<std::uint16_t> free_dual_port() {
    boost::asio::io_context io;
    using boost::asio::ip::tcp;
    for (int attempt = 0; attempt < 20; ++attempt) {
        boost::system::error_code ec;
        tcp::acceptor v4(io, tcp::endpoint(tcp::v4(), 0));
        const std::uint16_t port = v4.local_endpoint().port();
        tcp::acceptor v6(io);
        v6.open(tcp::v6(), ec);
        if (!ec) v6.set_option(boost::asio::ip::v6_only(true), ec);
        if (!ec) v6.bind(tcp::endpoint(tcp::v6(), port), ec);
        if (!ec) return port;
    }
    return std::nullopt;
}

TEST(BrokerSockets, BothWildcardsShareAPortAndARestartBindsItAgain) {
    const auto port = free_dual_port();
    if (!port) GTEST_SKIP() << "no port free on both IPv4 and IPv6";
    auto config = testing::loopback_config();
    config.bind_addresses = {config::SocketAddress::v4({0, 0, 0, 0}, *port), config::SocketAddress::v6({}, *port, 0)};

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first broker" : "restarted at once");
        TestBroker broker;
        ASSERT_TRUE(broker.start(config));
        EXPECT_EQ(broker.broker().local_addresses(ListenerKind::Tcp).size(), 2u);
        RawClient v4(*port, "127.0.0.1"), v6(*port, "::1");
        v4.send_connect("over-v4-" + std::to_string(round), true);
        v6.send_connect("over-v6-" + std::to_string(round), true);
        ASSERT_TRUE(v4.read_packet());
        ASSERT_TRUE(v6.read_packet());
        // The broker closes these connections first, which leaves its side of
        // them waiting on the port: binding it again needs address reuse.
        broker.stop();
        EXPECT_TRUE(v4.read_packet());
        EXPECT_TRUE(v6.read_packet());
    }
}

TEST(BrokerSockets, WritingToAVanishedPeerFailsTheWriteOnly) {
    TestBroker broker;
    ASSERT_TRUE(broker.start(testing::loopback_config()));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    const char byte = 'x';
    // Without the broker's set-up this write would end the test process.
    EXPECT_EQ(::write(pair[0], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(pair[0]);
}

}  // namespace
}  // namespace quenlo::broker::server
