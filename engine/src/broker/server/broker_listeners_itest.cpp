// The broker's listeners with real clients on loopback: mosquitto_pub over
// TCP and TLS, paho over WebSocket and secure WebSocket, openssl s_client for
// ALPN; admission, a silent client on the TLS port, and shutdown. The MQTT
// session layer is the test stub here (testing/mqtt_stub.hpp), so these tests
// check the listeners, handshakes, admission and shutdown on their own.
#include "broker/server/mqtt_broker.hpp"
#include "broker/server/testing/mqtt_stub.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "broker/tls_acceptor/test_certs.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

namespace quenlo::broker::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::StubLog;
using testing::TestBroker;
constexpr std::string_view kTarget = "quenlo::broker::server";

struct Command {
    int status;
    std::string output;
};
Command run(const std::string& command) {
    Command result{-1, {}};
    FILE* pipe = ::popen(("timeout 20 " + command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), pipe)) result.output += buf.data();
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

class BrokerListeners : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new tls_acceptor::testing::TestPki(); }
    static void TearDownTestSuite() { delete pki_; }
    void SetUp() override {
        if (!pki_->ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    }

    config::BrokerConfig all_listeners(bool require_client_cert = false) const {
        config::BrokerConfig c = testing::loopback_config();
        const auto any = config::SocketAddress::v4({127, 0, 0, 1}, 0);
        config::TlsConfig tls = config::TlsConfig::make(pki_->server_cert, pki_->server_key_pkcs8);
        tls.bind_addresses = {any};
        tls.ca_file = pki_->ca_cert;
        tls.require_client_cert = require_client_cert;
        c.tls_config = tls;
        config::WebSocketConfig ws;
        ws.bind_addresses = {any};
        c.websocket_config = ws;
        c.websocket_tls_config = ws;
        return c;
    }

    static tls_acceptor::testing::TestPki* pki_;
    std::shared_ptr<StubLog> log_ = std::make_shared<StubLog>();
};
tls_acceptor::testing::TestPki* BrokerListeners::pki_ = nullptr;

constexpr const char* kPahoWebSocket = R"PY(
import sys, ssl, threading
import paho.mqtt.client as mqtt
port, secure, version, cafile = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3], sys.argv[4]
proto = mqtt.MQTTv5 if version == "5" else mqtt.MQTTv311
done = threading.Event()
client = mqtt.Client(client_id="ws-" + version, protocol=proto, transport="websockets")
client.ws_set_options(path="/mqtt")
if secure:
    client.tls_set(ca_certs=cafile)
client.on_connect = lambda *a: done.set()
client.connect("127.0.0.1", port, keepalive=30)
client.loop_start()
if not done.wait(10):
    print("no CONNACK"); sys.exit(2)
info = client.publish("ws/" + ("wss" if secure else "ws"), "v" + version, qos=1)
info.wait_for_publish(10)
if not info.is_published():
    print("no PUBACK"); sys.exit(3)
client.disconnect(); client.loop_stop()
)PY";

TEST_F(BrokerListeners, RealClientsOverEveryTransport) {
    if (!have("mosquitto_pub")) GTEST_SKIP() << "mosquitto clients are not installed";
    const bool paho = std::system("/usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null") == 0;
    TestBroker broker;
    BrokerOptions options;
    options.serve = testing::stub_service(log_);
    ASSERT_TRUE(broker.start(all_listeners(), options));
    const auto tcp = std::to_string(broker.port(ListenerKind::Tcp));
    const auto tls = std::to_string(broker.port(ListenerKind::Tls));
    const std::string ca = " --cafile " + pki_->ca_cert.string();

    struct Case {
        const char* name;
        std::string command;
        std::string published;
    };
    std::vector<Case> cases = {
        {"TCP, 3.1.1, QoS 0", "mosquitto_pub -h 127.0.0.1 -p " + tcp + " -t a/tcp -m m0 -q 0 -V mqttv311", "a/tcp=m0"},
        {"TCP, 5, QoS 2", "mosquitto_pub -h 127.0.0.1 -p " + tcp + " -t a/tcp -m m2 -q 2 -V mqttv5", "a/tcp=m2"},
        {"TLS, 5, QoS 1", "mosquitto_pub -h 127.0.0.1 -p " + tls + ca + " -t a/tls -m t1 -q 1 -V mqttv5", "a/tls=t1"},
        {"TLS with a client certificate", "mosquitto_pub -h 127.0.0.1 -p " + tls + ca + " --cert " + pki_->client_cert.string() +
                                             " --key " + pki_->client_key.string() + " -t a/tls -m cert -q 1",
         "a/tls=cert"},
    };
    const std::string script = (std::filesystem::temp_directory_path() / ("quenlo_ws_" + std::to_string(::getpid()) + ".py")).string();
    std::ofstream(script) << kPahoWebSocket;
    if (paho) {
        const auto ws = std::to_string(broker.port(ListenerKind::WebSocket));
        const auto wss = std::to_string(broker.port(ListenerKind::WebSocketTls));
        cases.push_back({"WebSocket, 3.1.1", "/usr/bin/python3 " + script + " " + ws + " 0 3 -", "ws/ws=v3"});
        cases.push_back({"WebSocket, 5", "/usr/bin/python3 " + script + " " + ws + " 0 5 -", "ws/ws=v5"});
        cases.push_back({"secure WebSocket, 5", "/usr/bin/python3 " + script + " " + wss + " 1 5 " + pki_->ca_cert.string(), "ws/wss=v5"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Command out = run(c.command);
        EXPECT_EQ(out.status, 0) << out.output;
        const auto published = log_->snapshot();
        EXPECT_NE(std::find(published.begin(), published.end(), c.published), published.end()) << out.output;
    }
    std::filesystem::remove(script);
    if (!paho) GTEST_SKIP() << "python3-paho-mqtt is not installed: WebSocket cases skipped";
}

TEST_F(BrokerListeners, RequiredClientCertificateRefusesClientsWithoutOne) {
    if (!have("mosquitto_pub")) GTEST_SKIP() << "mosquitto clients are not installed";
    TestBroker broker;
    BrokerOptions options;
    options.serve = testing::stub_service(log_);
    ASSERT_TRUE(broker.start(all_listeners(true), options));
    const std::string base = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port(ListenerKind::Tls)) +
                             " --cafile " + pki_->ca_cert.string() + " -q 1 -t req -m ";
    const Command without = run(base + "none");
    const Command stranger = run(base + "stranger --cert " + pki_->stranger_cert.string() + " --key " + pki_->stranger_key.string());
    const Command with = run(base + "ours --cert " + pki_->client_cert.string() + " --key " + pki_->client_key.string());
    EXPECT_NE(without.status, 0) << without.output;
    EXPECT_NE(stranger.status, 0) << stranger.output;
    EXPECT_EQ(with.status, 0) << with.output;
    EXPECT_EQ(log_->snapshot(), std::vector<std::string>{"req=ours"});
}

TEST_F(BrokerListeners, AlpnIsAgreedOnTheTlsPort) {
    if (!have("openssl")) GTEST_SKIP();
    TestBroker broker;
    BrokerOptions options;
    options.serve = testing::stub_service(log_);
    ASSERT_TRUE(broker.start(all_listeners(), options));
    const Command out = run("openssl s_client -alpn mqtt -connect 127.0.0.1:" +
                            std::to_string(broker.port(ListenerKind::Tls)) + " </dev/null");
    EXPECT_NE(out.output.find("ALPN protocol: mqtt"), std::string::npos) << out.output;
}

TEST_F(BrokerListeners, SilentClientOnTheTlsPortHoldsUpNobody) {
    if (!have("mosquitto_pub")) GTEST_SKIP() << "mosquitto clients are not installed";
    TestBroker broker;
    BrokerOptions options;
    options.serve = testing::stub_service(log_);
    ASSERT_TRUE(broker.start(all_listeners(), options));
    const std::uint16_t tls = broker.port(ListenerKind::Tls);
    RawClient silent(tls);  // connects and never says a word
    const auto started = std::chrono::steady_clock::now();
    const Command out = run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(tls) + " --cafile " +
                            pki_->ca_cert.string() + " -q 1 -t busy -m through");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "well within the 10 s handshake limit";
    EXPECT_EQ(log_->snapshot(), std::vector<std::string>{"busy=through"});
}

TEST(BrokerAdmission, OverMaxClientsTheConnectionClosesWithoutConnack) {
    log::Capture logs;
    auto log = std::make_shared<StubLog>();
    TestBroker broker;
    BrokerOptions options;
    options.serve = testing::stub_service(log);
    auto config = testing::loopback_config();
    config.max_clients = 1;
    ASSERT_TRUE(broker.start(config, options));
    const std::uint16_t port = broker.port(ListenerKind::Tcp);

    RawClient first(port);
    first.send_connect("first", true);
    const auto connack = first.read_packet();
    ASSERT_TRUE(connack);
    EXPECT_EQ((*connack)[0], 0x20);

    RawClient second(port);
    const auto local_port = second.socket().local_endpoint().port();
    second.send_connect("second", true);
    EXPECT_FALSE(second.read_packet()) << "refused before any byte is written";
    EXPECT_TRUE(logs.contains(log::Level::Warn, "quenlo::broker::resource_monitor",
                              "Connection rejected: global limit reached (1/1)"));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget,
                              "Connection rejected from 127.0.0.1:" + std::to_string(local_port) +
                                  ": resource limits exceeded"));
}

TEST(BrokerShutdown, EndsInTimeWithAStuckConnectionAndTellsV5Clients) {
    auto log = std::make_shared<StubLog>();
    TestBroker broker;
    BrokerOptions options;
    options.serve = testing::stub_service(log);
    ASSERT_TRUE(broker.start(testing::loopback_config(), options));
    const std::uint16_t port = broker.port(ListenerKind::Tcp);
    RawClient stuck(port), polite(port);
    stuck.send_connect("stuck-1", true);
    polite.send_connect("polite", true);
    ASSERT_TRUE(stuck.read_packet());
    ASSERT_TRUE(polite.read_packet());

    const auto took = broker.stop();
    EXPECT_LT(took, 6500ms);
    ASSERT_TRUE(broker.outcome());
    EXPECT_TRUE(*broker.outcome());
    const auto bye = polite.read_packet();
    ASSERT_TRUE(bye);
    EXPECT_EQ(*bye, (std::vector<std::uint8_t>{0xE0, 0x01, 0x8B}));
    EXPECT_THROW(RawClient late(port), boost::system::system_error) << "the listener is closed";
}

TEST(BrokerShutdown, StopBeforeRunIsSeenAndRunRunsOnce) {
    runtime::Runtime rt(2);
    auto built = rt.block_on(MqttBroker::with_config(testing::loopback_config()));
    ASSERT_TRUE(built);
    auto broker = std::move(*built);
    broker->shutdown_sender()->trigger();  // before run()
    const auto started = std::chrono::steady_clock::now();
    auto first = rt.block_on(broker->run());
    EXPECT_TRUE(first);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    auto second = rt.block_on(broker->run());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Invalid state: Broker already running");
    EXPECT_FALSE(broker->shutdown_sender());
}

}  // namespace
}  // namespace quenlo::broker::server
