// Real clients against connection tasks on loopback: a minimal accept loop
// (the full server is built elsewhere) hands each TCP connection to a
// ClientHandler. mosquitto_pub/mosquitto_sub and python3-paho-mqtt publish
// and subscribe with QoS 0, 1 and 2 over MQTT 3.1.1 and 5.0; a persistent
// session gets what was published while it was away; a will goes out when a
// client drops; a silent client is closed by its keep alive.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/client_handler/loopback_acceptor.hpp"
#include "codec/encode.hpp"
#include "test_support/output_of.hpp"
#include "transport/tcp/tcp_stream.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives a test a running broker on a loopback port. The tests start real client processes or a raw
// socket against port(), use wait_subscribed() to learn when a client is ready, and then compare
// what the client printed or received. One instance serves a whole test, so rounds in a loop share
// its sessions and subscriptions and need distinct client ids.
class LoopbackBroker {
public:
    ~LoopbackBroker() { broker_.ctx.shutdown.trigger(); }  // then the acceptor closes, then the broker goes
    std::uint16_t port() const { return acceptor_.port(); }
    test::TestBroker& broker() { return broker_; }

    // Waits until the client has as many subscriptions (the subscriber is ready).
    bool wait_subscribed(const std::string& client_id, std::size_t count = 1) {
        // Polls up to 200 times, 25 ms apart, so a client that never subscribes costs about 5
        // seconds and then yields false.
        for (int i = 0; i < 200; ++i) {
            if (broker_.ctx.router->client_subscription_count(client_id) >= count) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

private:
    test::TestBroker broker_;
    // Built from broker_, so it must stay declared after it.
    test::LoopbackAcceptor acceptor_{broker_};
};

using test_support::output_of;

std::string mosquitto_args(const LoopbackBroker& b, const std::string& version) {
    return "-h 127.0.0.1 -p " + std::to_string(b.port()) + " -V " + version;
}

TEST(ClientHandlerLoopbackTest, MosquittoClientsAtEveryQosAndVersion) {
    LoopbackBroker b;
    for (const std::string version : {"mqttv311", "mqttv5"}) {
        for (int qos = 0; qos <= 2; ++qos) {
            SCOPED_TRACE(version + " QoS " + std::to_string(qos));
            // A fresh id and topic for each round, such as sub-mqttv5-2 and loop/sub-mqttv5-2,
            // keep wait_subscribed() from being satisfied by an earlier round's client.
            const std::string id = "sub-" + version + "-" + std::to_string(qos);
            const std::string topic = "loop/" + id;
            // The lambda borrows id, topic and b by reference. That holds even when an assertion
            // returns early, because the future from std::async joins in its destructor and is
            // destroyed before them.
            auto sub = std::async(std::launch::async, [&] {
                return output_of("timeout 15 mosquitto_sub " + mosquitto_args(b, version) + " -i " + id + " -q " +
                                 std::to_string(qos) + " -t " + topic + " -C 3 -W 10");
            });
            // The messages are not retained, so any published before the subscription exists would
            // never reach the subscriber, which would then stop short of its three (-C 3).
            ASSERT_TRUE(b.wait_subscribed(id));
            for (int i = 1; i <= 3; ++i) {
                output_of("timeout 10 mosquitto_pub " + mosquitto_args(b, version) + " -q " + std::to_string(qos) +
                          " -t " + topic + " -m msg" + std::to_string(i));
            }
            EXPECT_EQ(sub.get(), "msg1\nmsg2\nmsg3\n");
        }
    }
}

TEST(ClientHandlerLoopbackTest, PersistentSessionGetsQos1MessagesPublishedWhileAway) {
    LoopbackBroker b;
    for (const std::string version : {"mqttv311", "mqttv5"}) {
        SCOPED_TRACE(version);
        const std::string id = "keeper-" + version;
        // The session outlives the connection only with -c and a fixed client id. In MQTT 5 the
        // expiry interval defaults to 0, which ends the session on disconnect, so -x 600 is needed
        // there too.
        const std::string persistent = " -c -i " + id + (version == "mqttv5" ? " -x 600" : "");
        // Subscribe, then leave at once (-E).
        output_of("timeout 10 mosquitto_sub " + mosquitto_args(b, version) + persistent + " -q 1 -t away/" + version +
                  " -E");
        // Both publisher and subscription use QoS 1, since delivery uses the lower of the two and
        // a broker need not queue QoS 0 for an absent client.
        for (int i = 1; i <= 2; ++i) {
            output_of("timeout 10 mosquitto_pub " + mosquitto_args(b, version) + " -q 1 -t away/" + version +
                      " -m away" + std::to_string(i));
        }
        const auto got = output_of("timeout 15 mosquitto_sub " + mosquitto_args(b, version) + persistent +
                                   " -q 1 -t away/" + version + " -C 2 -W 10");
        EXPECT_EQ(got, "away1\naway2\n");
    }
}

TEST(ClientHandlerLoopbackTest, WillIsDeliveredWhenAClientDrops) {
    LoopbackBroker b;
    // Subscribed before the dropper starts, as the will is not retained; -v prints the topic ahead
    // of the payload.
    auto watcher = std::async(std::launch::async, [&] {
        return output_of("timeout 15 mosquitto_sub " + mosquitto_args(b, "mqttv5") +
                         " -i watcher -t wills/# -C 1 -W 10 -v");
    });
    ASSERT_TRUE(b.wait_subscribed("watcher"));
    const pid_t child = ::fork();
    // If exec fails, the child must leave through _exit, or it would carry on as a second copy of
    // the test run.
    if (child == 0) {
        ::execlp("mosquitto_sub", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(b.port()).c_str(), "-i",
                 "dropper", "-t", "nothing", "--will-topic", "wills/dropper", "--will-payload", "dropped", nullptr);
        ::_exit(127);
    }
    // The subscription proves that the broker has already handled the CONNECT carrying the will; a
    // kill before that would leave no will to publish.
    ASSERT_TRUE(b.wait_subscribed("dropper"));
    ::kill(child, SIGKILL);  // no DISCONNECT: the connection just ends
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(watcher.get(), "wills/dropper dropped\n");
}

TEST(ClientHandlerLoopbackTest, PahoPublishesAndSubscribesOverBothVersions) {
    if (std::system("/usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-paho-mqtt is not installed";
    }
    LoopbackBroker b;
    const auto script = std::filesystem::temp_directory_path() / ("handler_paho_" + std::to_string(::getpid()) + ".py");
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before Python reads it.
    std::ofstream(script) << R"PY(
import sys, time, threading
import paho.mqtt.client as mqtt
port, version = int(sys.argv[1]), sys.argv[2]
proto = mqtt.MQTTv5 if version == "5" else mqtt.MQTTv311
got, done = [], threading.Event()
def on_message(c, u, m):
    got.append("%s:%d:%s" % (m.topic, m.qos, m.payload.decode()))
    if len(got) == 3: done.set()
sub = mqtt.Client(client_id="paho-sub-" + version, protocol=proto)
sub.on_message = on_message
sub.connect("127.0.0.1", port, 30)
sub.loop_start()
sub.subscribe("paho/#", qos=2)
time.sleep(0.5)
pub = mqtt.Client(client_id="paho-pub-" + version, protocol=proto)
pub.connect("127.0.0.1", port, 30)
pub.loop_start()
for q in (0, 1, 2):
    pub.publish("paho/q%d" % q, "m%d" % q, qos=q).wait_for_publish()
done.wait(10)
pub.disconnect(); sub.disconnect()
print(",".join(sorted(got)))
)PY";
    // The script takes "5" as MQTT 5 and anything else as 3.1.1.
    for (const std::string version : {"4", "5"}) {
        SCOPED_TRACE(version);
        const auto out = output_of("timeout 20 /usr/bin/python3 " + script.string() + " " + std::to_string(b.port()) +
                                   " " + version);
        // Subscribing at QoS 2 leaves each message at its publishing QoS, hence q1 arrives as 1.
        // The script sorts its results, so arrival order is not tested.
        EXPECT_EQ(out, "paho/q0:0:m0,paho/q1:1:m1,paho/q2:2:m2\n");
    }
    std::filesystem::remove(script);
}

// Uses a bare socket because real client libraries send pings by themselves and would never fall
// silent.
TEST(ClientHandlerLoopbackTest, KeepAliveClosesASilentClient) {
    LoopbackBroker b;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), b.port()));
    codec::ConnectPacket connect;
    connect.protocol_level = 4;
    connect.client_id = "silent";
    // In seconds; MQTT lets the server wait one and a half times this, here 1.5 s, before it drops
    // the client.
    connect.keep_alive = 1;
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(codec::encode(connect, codec::ProtocolVersion::V311, bytes));
    asio::write(socket, asio::buffer(bytes));
    std::array<std::uint8_t, 4> connack{};
    asio::read(socket, asio::buffer(connack));
    // CONNACK type, remaining length 2, no session present, return code 0 for accepted.
    EXPECT_EQ(connack, (std::array<std::uint8_t, 4>{0x20, 0x02, 0x00, 0x00}));
    const auto start = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    std::array<std::uint8_t, 1> more{};
    socket.read_some(asio::buffer(more), ec);  // blocks until the broker closes
    const auto took = std::chrono::steady_clock::now() - start;
    // An orderly close with no further bytes; a packet sent first would make the read succeed and
    // leave ec clear.
    EXPECT_EQ(ec, asio::error::eof);
    // The clock starts only once CONNACK has been read, slightly after the broker may have begun
    // counting, so the lower bound sits just under 1.5 s. The upper one leaves room for a slow
    // machine.
    EXPECT_GE(took, 1400ms);
    EXPECT_LE(took, 4000ms);
}

}  // namespace
}  // namespace quenlo::broker::client_handler
