// A real MQTT client reaches the packet reader and writer: a small server on
// loopback, built only from the transport and the codec, answers CONNECT,
// PUBLISH, SUBSCRIBE, PINGREQ and DISCONNECT; the Debian paho client connects
// to it with MQTT 3.1.1 and with 5.0.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "codec/test_hex.hpp"
#include "transport/packet_io/packet_io.hpp"
#include "transport/tcp/tcp_stream.hpp"

namespace quenlo::transport::tcp {
namespace {

namespace asio = boost::asio;
using codec::ProtocolVersion;

// Everything the server does with sockets runs as coroutines on one io_context driven by thread_,
// so connections need no locking among themselves. Only received_ is shared with the test's
// thread, and mutex_ guards it.
class TestServer {
public:
    // Port 0 lets the system pick a free port, which port() reports. The acceptor already listens
    // when the constructor returns, so a client may connect at once. The accept loop is spawned
    // before the thread starts because run() returns as soon as it has no work.
    TestServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        // The accept loop does not end by itself, so run() returns only because of stop(). The
        // join must come before the members the coroutines use are destroyed.
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::vector<codec::Packet> received() {
        // Returns a copy made under the lock, so the test can walk it while the server thread may
        // still be appending.
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            // Each connection gets its own coroutine, so a slow client does not hold up the next
            // accept.
            asio::co_spawn(io_, serve(make_tcp_transport(std::move(socket))), asio::detached);
        }
    }

    void record(const codec::Packet& p) {
        std::lock_guard lock(mutex_);
        received_.push_back(p);
    }

    asio::awaitable<void> serve(Transport transport) {
        // Lives as long as the connection: bytes of a following packet that arrive with one read
        // stay here for the next read_packet.
        packet_io::ReadBuffer buffer;
        // The client's version is known only once its CONNECT is decoded, so V5 is passed for this
        // first packet and the negotiated version for those after it. A failed read or any other
        // first packet ends the connection unanswered.
        auto first = co_await packet_io::read_packet(transport, buffer, ProtocolVersion::V5, 1 << 20);
        if (!first || !std::holds_alternative<codec::ConnectPacket>(*first)) co_return;
        record(*first);
        const auto& connect = std::get<codec::ConnectPacket>(*first);
        const auto version = codec::version_from_level(connect.protocol_level);
        if (!version) {
            // Written in the 5.0 form, which has room for the reason code and an empty property
            // list: 20 03 00 84 00 on the wire.
            codec::ConnackPacket refuse{false, codec::ReasonCode::UnsupportedProtocolVersion, {}};
            (void)co_await packet_io::write_packet(transport, refuse, ProtocolVersion::V5);
            transport.close();
            co_return;
        }
        codec::ConnackPacket ok;
        // Only a 5.0 CONNACK carries properties, so a 3.1.1 client gets none.
        if (*version == ProtocolVersion::V5) (void)ok.properties.add_integer(codec::PropertyId::TopicAliasMaximum, 10);
        if (!co_await packet_io::write_packet(transport, ok, *version)) co_return;

        for (;;) {
            auto packet = co_await packet_io::read_packet(transport, buffer, *version, 1 << 20);
            if (!packet) co_return;
            record(*packet);
            // Stays empty for packets that call for no reply, such as a QoS 0 PUBLISH, and then
            // nothing is written.
            std::optional<codec::Packet> answer;
            if (auto* p = std::get_if<codec::PublishPacket>(&*packet)) {
                // The packet id is dereferenced only for QoS 1 and 2, since a QoS 0 PUBLISH has
                // none.
                if (p->qos == codec::QoS::AtLeastOnce) answer = codec::PubackPacket{*p->packet_id};
                if (p->qos == codec::QoS::ExactlyOnce) answer = codec::PubrecPacket{*p->packet_id};
            } else if (auto* r = std::get_if<codec::PubrelPacket>(&*packet)) {
                // Second half of the QoS 2 exchange. The id is echoed without checking that a
                // PUBREC was sent for it.
                answer = codec::PubcompPacket{r->packet_id};
            } else if (auto* s = std::get_if<codec::SubscribePacket>(&*packet)) {
                codec::SubackPacket ack{s->packet_id, {}, {}};
                // Grants what was asked: the success codes 0, 1 and 2 equal the QoS numbers, so
                // the cast is enough. The client matches codes to filters by position, hence one
                // per subscription in the same order.
                for (const auto& t : s->subscriptions) ack.reason_codes.push_back(static_cast<codec::ReasonCode>(t.options.qos));
                answer = ack;
            } else if (std::holds_alternative<codec::PingreqPacket>(*packet)) {
                answer = codec::PingrespPacket{};
            } else if (std::holds_alternative<codec::DisconnectPacket>(*packet)) {
                transport.close();
                co_return;
            }
            if (answer && !co_await packet_io::write_packet(transport, *answer, *version)) co_return;
        }
    }

    // Declared before acceptor_, which is built on it, and so destroyed after it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<codec::Packet> received_;
};

// Each step waits at most about 10 seconds and has its own exit code: 2 for the connect, 3 for a
// publish, 4 for the subscribe. The callbacks take *rest because paho passes more arguments for
// 5.0 than for 3.1.1.
constexpr const char* kPahoScript = R"PY(
import sys, threading, time
import paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes

port, version = int(sys.argv[1]), sys.argv[2]
proto = mqtt.MQTTv5 if version == "5" else mqtt.MQTTv311
connected, subscribed = threading.Event(), threading.Event()
result = {}

def on_connect(client, userdata, flags, rc, *rest):
    result["rc"] = int(rc.value if hasattr(rc, "value") else rc)
    connected.set()

def on_subscribe(client, userdata, mid, granted, *rest):
    subscribed.set()

client = mqtt.Client(client_id="paho-" + version, protocol=proto)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.connect("127.0.0.1", port, keepalive=30)
client.loop_start()
if not connected.wait(10) or result["rc"] != 0:
    print("connect failed", result); sys.exit(2)
props = None
if proto == mqtt.MQTTv5:
    props = Properties(PacketTypes.PUBLISH)
    props.UserProperty = [("origin", "paho")]
def acknowledged(info):
    deadline = time.time() + 10
    while not info.is_published() and time.time() < deadline:
        time.sleep(0.01)
    return info.is_published()

if not acknowledged(client.publish("test/topic", b"hello " + version.encode(), qos=1, properties=props)):
    print("PUBLISH QoS 1 not acknowledged"); sys.exit(3)
if not acknowledged(client.publish("test/qos2", b"two", qos=2)):  # published once PUBCOMP arrived
    print("PUBLISH QoS 2 not completed"); sys.exit(3)
client.subscribe("test/#", qos=1)
if not subscribed.wait(10):
    print("no suback"); sys.exit(4)
client.disconnect()
client.loop_stop()
print("ok", result["rc"])
)PY";

bool paho_available() { return std::system("/usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null") == 0; }

// Status receives what pclose gives, a wait status and not the bare exit code: exit 3 shows as 768
// on Linux, and -1 means the pipe could not be opened. Only 0 is success.
std::string run_paho(unsigned short port, const char* version, int& status) {
    // The process id keeps test processes running side by side from overwriting each other's
    // script.
    const auto script = std::filesystem::temp_directory_path() / ("vantrel_paho_" + std::to_string(getpid()) + ".py");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python opens it.
    std::ofstream(script) << kPahoScript;
    const std::string cmd =
        "/usr/bin/python3 " + script.string() + " " + std::to_string(port) + " " + version + " 2>&1";
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    char buf[512];
    while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
    status = pipe ? pclose(pipe) : -1;
    std::filesystem::remove(script);
    return out;
}

class PahoClient : public ::testing::TestWithParam<const char*> {};

TEST_P(PahoClient, ConnectsPublishesSubscribesAndDisconnects) {
    if (!paho_available()) GTEST_SKIP() << "python3-paho-mqtt is not installed";
    const std::string version = GetParam();
    TestServer server;
    int status = 0;
    const std::string output = run_paho(server.port(), version.c_str(), status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("ok 0"), std::string::npos) << output;

    const auto packets = server.received();
    ASSERT_FALSE(packets.empty());
    // The server goes on only after a CONNECT, so the first recorded packet must be one; std::get
    // would throw otherwise.
    const auto& connect = std::get<codec::ConnectPacket>(packets.front());
    EXPECT_EQ(connect.protocol_level, version == "5" ? 5 : 4);
    EXPECT_EQ(connect.client_id, "paho-" + version);
    EXPECT_EQ(connect.keep_alive, 30);

    // Flags rather than positions: the loop checks that each kind of packet came, not in which
    // order or how often.
    bool saw_publish = false, saw_qos2 = false, saw_pubrel = false, saw_subscribe = false, saw_disconnect = false;
    for (const auto& p : packets) {
        if (const auto* pub = std::get_if<codec::PublishPacket>(&p)) {
            if (pub->topic == "test/topic") {
                saw_publish = true;
                EXPECT_EQ(pub->payload.view(), "hello " + version);
                EXPECT_EQ(pub->qos, codec::QoS::AtLeastOnce);
                if (version == "5") {
                    EXPECT_EQ(pub->properties.first_user_property("origin"), "paho");
                } else {
                    EXPECT_TRUE(pub->properties.empty());
                }
            }
            if (pub->topic == "test/qos2") saw_qos2 = pub->qos == codec::QoS::ExactlyOnce;
        }
        saw_pubrel |= std::holds_alternative<codec::PubrelPacket>(p);
        if (const auto* sub = std::get_if<codec::SubscribePacket>(&p)) {
            saw_subscribe = sub->subscriptions.size() == 1 && sub->subscriptions[0].filter == "test/#";
        }
        saw_disconnect |= std::holds_alternative<codec::DisconnectPacket>(p);
    }
    EXPECT_TRUE(saw_publish);
    EXPECT_TRUE(saw_qos2);
    EXPECT_TRUE(saw_pubrel);
    EXPECT_TRUE(saw_subscribe);
    EXPECT_TRUE(saw_disconnect);
}

// GoogleTest allows only letters, digits and underscores in these names, so the dots of 3.1.1 have
// to go.
INSTANTIATE_TEST_SUITE_P(Versions, PahoClient, ::testing::Values("3.1.1", "5"),
                         [](const auto& info) { return std::string(info.param) == "5" ? "v5" : "v311"; });

// An MQTT 3.1 CONNECT is read far enough to be refused with 0x84, over a real socket.
TEST(TcpTransport, OldProtocolLevelIsRefusedWithUnsupportedVersion) {
    TestServer server;
    // Never run: the blocking calls below do not need it.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    const auto connect = codec::testing::hex_bytes("10 10 00 06 4D 51 49 73 64 70 03 02 00 3C 00 02 63 31");
    asio::write(socket, asio::buffer(connect));
    std::array<std::uint8_t, 5> answer{};
    // Blocks until all five bytes are there, and throws if the connection ends sooner.
    asio::read(socket, asio::buffer(answer));
    EXPECT_EQ(codec::testing::to_hex({answer.begin(), answer.end()}), "20 03 00 84 00");
    boost::system::error_code ec;
    std::uint8_t more;
    // The error_code overload reports the end of the stream as a value to compare instead of
    // throwing.
    asio::read(socket, asio::buffer(&more, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // and the connection is closed
}

}  // namespace
}  // namespace quenlo::transport::tcp
