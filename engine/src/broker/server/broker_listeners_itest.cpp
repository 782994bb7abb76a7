// The broker's listeners with real clients on loopback: mosquitto_pub over
// TCP and TLS, paho over WebSocket and secure WebSocket, openssl s_client for
// ALPN; admission, a silent client on the TLS port, and shutdown. What a
// client published is read back over plain TCP as a retained message.
#include "broker/server/log_target.hpp"
#include "broker/server/mqtt_broker.hpp"
#include "broker/server/testing/shell_commands.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "broker/tls_acceptor/test_certs.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace quenlo::broker::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestBroker;

using testing::CommandResult;
using testing::have;
using testing::run_with_status;

// The retained messages under `filter`, as sorted "topic payload" lines.
std::vector<std::string> retained(std::uint16_t tcp_port, const std::string& filter, int count) {
    // mosquitto_sub leaves after `count` messages or after 3 s, whichever comes first. Asking for
    // exactly the expected number returns at once; asking for more waits out the 3 s and so also
    // shows that nothing else was retained.
    const CommandResult out = run_with_status("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(tcp_port) + " -t '" +
                                              filter + "' -v -W 3 -C " + std::to_string(count));
    std::vector<std::string> lines;
    std::istringstream in(out.output);
    for (std::string line; std::getline(in, line);) {
        // When -W runs out the client may print a notice among the messages; it is no retained
        // message, so it is dropped before the comparison.
        if (line.find("Timed out") == std::string::npos) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The certificates are made once for the whole suite and only read by the tests, while each test
// starts a broker of its own. A skip in SetUp keeps the test body from running, so the bodies can
// rely on the tools and the certificates being there.
class BrokerListeners : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new tls_acceptor::testing::TestPki(); }
    static void TearDownTestSuite() { delete pki_; }
    void SetUp() override {
        if (!have("mosquitto_pub") || !have("openssl")) GTEST_SKIP() << "mosquitto clients or openssl missing";
        if (!pki_->ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    }

    // Each address added here has port 0, so the kernel picks free ports and the tests ask
    // broker.port(kind) for them afterwards. The CA file is set whether or not client certificates
    // are required; only the flag differs. Both WebSocket kinds share one config, and the only
    // certificate named here is the one in tls_config.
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
    // --cafile both turns TLS on in mosquitto_pub and makes it verify the server against the test
    // CA, so exit status 0 also vouches for the certificate the broker presented.
    std::string tls_pub(std::uint16_t port) const {
        return "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " --cafile " + pki_->ca_cert.string();
    }
    // Begins with a space because it is appended straight to a command line.
    std::string client_cert_args() const {
        return " --cert " + pki_->client_cert.string() + " --key " + pki_->client_key.string();
    }

    static tls_acceptor::testing::TestPki* pki_;
};
tls_acceptor::testing::TestPki* BrokerListeners::pki_ = nullptr;

// Subscribes to its own topic, publishes to it with QoS 1 and prints what
// comes back.
constexpr const char* kPahoWebSocket = R"PY(
import sys, threading
import paho.mqtt.client as mqtt
port, secure, version, cafile = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3], sys.argv[4]
proto = mqtt.MQTTv5 if version == "5" else mqtt.MQTTv311
topic = "via/" + ("wss" if secure else "ws") + version
connected, subscribed, got = threading.Event(), threading.Event(), []
client = mqtt.Client(client_id="ws-" + topic.replace("/", "-"), protocol=proto, transport="websockets")
client.ws_set_options(path="/mqtt")
if secure:
    client.tls_set(ca_certs=cafile)
client.on_connect = lambda *a: connected.set()
client.on_subscribe = lambda *a: subscribed.set()
def on_message(c, u, m):
    got.append(m.payload.decode()); subscribed.set()
client.on_message = on_message
client.connect("127.0.0.1", port, keepalive=30)
client.loop_start()
if not connected.wait(10):
    print("no CONNACK"); sys.exit(2)
client.subscribe(topic, qos=1)
if not subscribed.wait(10):
    print("no SUBACK"); sys.exit(3)
info = client.publish(topic, "v" + version, qos=1, retain=True)
info.wait_for_publish(10)
for _ in range(100):
    if got: break
    threading.Event().wait(0.05)
print(",".join(got))
client.disconnect(); client.loop_stop()
)PY";

TEST_F(BrokerListeners, RealClientsOverEveryTransport) {
    // Probes the same interpreter path that runs the script below, since another python3 on the
    // PATH may have different modules installed. The status is 0 only if the import worked.
    const bool paho = std::system("/usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null") == 0;
    TestBroker broker;
    ASSERT_TRUE(broker.start(all_listeners()));
    const std::uint16_t tcp = broker.port(ListenerKind::Tcp);
    const std::uint16_t tls = broker.port(ListenerKind::Tls);

    struct Case {
        const char* name;
        std::string command;
    };
    // Each case publishes retained to its own topic, so one read at the end can tell which of them
    // arrived.
    std::vector<Case> cases = {
        {"TLS, 3.1.1, QoS 0", tls_pub(tls) + " -V mqttv311 -q 0 -r -t via/tls0 -m t0"},
        {"TLS, 5, QoS 2", tls_pub(tls) + " -V mqttv5 -q 2 -r -t via/tls2 -m t2"},
        {"TLS with a client certificate", tls_pub(tls) + client_cert_args() + " -q 1 -r -t via/cert -m c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult out = run_with_status(c.command);
        EXPECT_EQ(out.status, 0) << out.output;
    }
    // Read over plain TCP although published over TLS: the listeners have to feed the same
    // retained store for this to match.
    EXPECT_EQ(retained(tcp, "via/#", 3), (std::vector<std::string>{"via/cert c1", "via/tls0 t0", "via/tls2 t2"}));

    // Placed after the TLS cases so that they run even without paho. GTEST_SKIP returns from the
    // test here, and a failure recorded above still counts.
    if (!paho) GTEST_SKIP() << "python3-paho-mqtt is not installed: WebSocket cases skipped";
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's script.
    const std::string script =
        (std::filesystem::temp_directory_path() / ("quenlo_ws_" + std::to_string(::getpid()) + ".py")).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(script) << kPahoWebSocket;
    const auto ws = std::to_string(broker.port(ListenerKind::WebSocket));
    const auto wss = std::to_string(broker.port(ListenerKind::WebSocketTls));
    struct WebSocketCase {
        const char* name;
        std::string command, echoed;
    };
    // The arguments are port, secure flag, version and CA file; "-" fills the last place where the
    // script never reads it. Version "3" selects 3.1.1, publishes "v3" to via/ws3 and prints it
    // back with a newline, hence "v3\n".
    const std::vector<WebSocketCase> websocket = {
        {"WebSocket, 3.1.1", "/usr/bin/python3 " + script + " " + ws + " 0 3 -", "v3\n"},
        {"WebSocket, 5", "/usr/bin/python3 " + script + " " + ws + " 0 5 -", "v5\n"},
        {"secure WebSocket, 5", "/usr/bin/python3 " + script + " " + wss + " 1 5 " + pki_->ca_cert.string(), "v5\n"},
    };
    for (const auto& c : websocket) {
        SCOPED_TRACE(c.name);
        const CommandResult out = run_with_status(c.command);
        // The script exits with 2 when no CONNACK came and 3 when no SUBACK came, so the status
        // tells how far a failing client got. The output check then covers the way back from
        // broker to subscriber.
        EXPECT_EQ(out.status, 0) << out.output;
        EXPECT_EQ(out.output, c.echoed);
    }
    std::filesystem::remove(script);
    // Six are the three TLS messages from above plus one per WebSocket case. The expected list has
    // to be in sorted order, as retained() sorts: "ws3" and "ws5" come before "wss5" because
    // digits sort before letters.
    EXPECT_EQ(retained(tcp, "via/#", 6), (std::vector<std::string>{"via/cert c1", "via/tls0 t0", "via/tls2 t2",
                                                                    "via/ws3 v3", "via/ws5 v5", "via/wss5 v5"}));
}

// The same publish is tried with no certificate, with the stranger's and with the client's own.
// QoS 1 makes mosquitto_pub wait for the broker's acknowledgement, so status 0 means the message
// was taken, not merely sent.
TEST_F(BrokerListeners, RequiredClientCertificateRefusesClientsWithoutOne) {
    TestBroker broker;
    ASSERT_TRUE(broker.start(all_listeners(true)));
    const std::string base = tls_pub(broker.port(ListenerKind::Tls)) + " -q 1 -r -t req/";
    const CommandResult without = run_with_status(base + "none -m x");
    const CommandResult stranger = run_with_status(base + "stranger -m x --cert " + pki_->stranger_cert.string() +
                                                   " --key " + pki_->stranger_key.string());
    const CommandResult with = run_with_status(base + "ours -m x" + client_cert_args());
    EXPECT_NE(without.status, 0) << without.output;
    EXPECT_NE(stranger.status, 0) << stranger.output;
    EXPECT_EQ(with.status, 0) << with.output;
    // Asks for three messages though one is expected: a message from either refused client would
    // then show up in the list as well.
    EXPECT_EQ(retained(broker.port(ListenerKind::Tcp), "req/#", 3), std::vector<std::string>{"req/ours x"});
}

TEST_F(BrokerListeners, AlpnIsAgreedOnTheTlsPort) {
    TestBroker broker;
    ASSERT_TRUE(broker.start(all_listeners()));
    // With empty input s_client ends soon after the handshake. Only its report of the agreed
    // protocol matters, so the exit status is not checked.
    const CommandResult out = run_with_status("openssl s_client -alpn mqtt -connect 127.0.0.1:" +
                                              std::to_string(broker.port(ListenerKind::Tls)) + " </dev/null");
    EXPECT_NE(out.output.find("ALPN protocol: mqtt"), std::string::npos) << out.output;
}

TEST_F(BrokerListeners, SilentClientOnTheTlsPortHoldsUpNobody) {
    TestBroker broker;
    ASSERT_TRUE(broker.start(all_listeners()));
    const std::uint16_t tls = broker.port(ListenerKind::Tls);
    // Has to stay in scope until the end of the test: its destruction would close the socket and
    // end the pending handshake that the second client must get past.
    RawClient silent(tls);  // connects and never says a word
    const auto started = std::chrono::steady_clock::now();
    const CommandResult out = run_with_status(tls_pub(tls) + " -q 1 -r -t busy -m through");
    EXPECT_EQ(out.status, 0) << out.output;
    // If handshakes ran one after another in the accept loop, the publisher would sit behind the
    // silent client until that one's limit expired, and the elapsed time would be near 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "well within the 10 s handshake limit";
    EXPECT_EQ(retained(broker.port(ListenerKind::Tcp), "busy", 1), std::vector<std::string>{"busy through"});
}

// A TLS file that cannot be used stops the start, and the failure says which
// of the three files it was.
TEST_F(BrokerListeners, UnusableTlsFileFailsTheStartNamingTheFile) {
    // Nothing creates this file, so opening it fails with "No such file or directory".
    const std::filesystem::path missing = pki_->dir / "absent.pem";
    struct Case {
        const char* name;
        std::filesystem::path cert, key;
        std::optional<std::filesystem::path> ca;
        std::string error;
    };
    // One file is wrong in each case and the others are usable, so the path in the message can
    // only come from the bad one. The second case names a file that exists but holds no
    // certificate, which must come out as a configuration error rather than an IO error.
    const Case cases[] = {
        {"certificate missing", missing, pki_->server_key_pkcs8, std::nullopt,
         "IO error: " + missing.string() + ": No such file or directory"},
        {"certificate file holds a key", pki_->server_key_pkcs8, pki_->server_key_pkcs8, std::nullopt,
         "Configuration error: " + pki_->server_key_pkcs8.string() + ": No certificates found in file"},
        {"key missing", pki_->server_cert, missing, std::nullopt,
         "IO error: " + missing.string() + ": No such file or directory"},
        {"CA missing", pki_->server_cert, pki_->server_key_pkcs8, missing,
         "IO error: " + missing.string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::BrokerConfig config = testing::loopback_config();
        config::TlsConfig tls = config::TlsConfig::make(c.cert, c.key);
        tls.bind_addresses = {config::SocketAddress::v4({127, 0, 0, 1}, 0)};
        tls.ca_file = c.ca;
        config.tls_config = tls;
        TestBroker broker;
        const auto started = broker.start(config);
        // Must be an ASSERT: the next line reads error(), which is there only when the start
        // failed.
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().to_string(), c.error);
    }
}

TEST(BrokerAdmission, OverEitherLimitTheConnectionClosesWithoutConnack) {
    struct Case {
        const char* name;
        std::uint64_t max_clients, per_address;
        std::string monitor_line;
    };
    // One limit is 1 and the other 10, so the second connection can reach only the limit under
    // test. With max_clients 1 and per_address 10 the refusal must name the global limit as (1/1);
    // swapped, it must name the address.
    const Case cases[] = {
        {"max_clients", 1, 10, "Connection rejected: global limit reached (1/1)"},
        {"per address", 10, 1, "Connection rejected: per-IP limit reached for 127.0.0.1 (1/1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the broker, so it is capturing when the broker starts and outlives it.
        log::Capture logs;
        TestBroker broker;
        auto config = testing::loopback_config();
        config.max_clients = c.max_clients;
        BrokerOptions options;
        // for_broker() derives the limits from max_clients; the per-address one is then overridden
        // so the case controls both.
        options.resource_limits = resource_monitor::ResourceLimits::for_broker(c.max_clients);
        options.resource_limits->max_connections_per_ip = c.per_address;
        ASSERT_TRUE(broker.start(config, options));
        const std::uint16_t port = broker.port(ListenerKind::Tcp);

        RawClient first(port);
        first.send_connect("first", true);
        const auto connack = first.read_packet();
        ASSERT_TRUE(connack);
        EXPECT_EQ((*connack)[0], 0x20);
        // The handler counts its connection just after writing the CONNACK.
        const auto stats = broker.broker().stats();
        // Polls for at most 5 s (500 times 10 ms) and leaves as soon as the count is up. `first`
        // stays open through the rest of the case and so keeps holding the single place.
        for (int i = 0; i < 500 && stats->clients_connected.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(stats->clients_connected.load(), 1u);

        RawClient second(port);
        // The client's local port is the peer port the broker sees, which ties the expected log
        // line to this very connection.
        const auto local_port = second.socket().local_endpoint().port();
        second.send_connect("second", true);
        EXPECT_FALSE(second.read_packet()) << "refused before any byte is written";
        // A refusal leaves two warnings under different targets: the monitor's, which says which
        // limit was reached, and the accept loop's, which says who was turned away.
        EXPECT_TRUE(logs.contains(log::Level::Warn, "quenlo::broker::resource_monitor", c.monitor_line));
        EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget,
                                  "Connection rejected from 127.0.0.1:" + std::to_string(local_port) +
                                      ": resource limits exceeded"));
    }
}

// Serves the first connection by ignoring the stop and holding its transport
// open; every later one with the real connection handling.
ServeConnection first_one_stuck(std::shared_ptr<std::atomic<int>> served) {
    // This lambda is no coroutine itself; it picks one and returns its awaitable. The counter is
    // shared with the test, which watches it to learn that the first connection has arrived.
    return [served, real = client_handler_service()](transport::Transport transport, config::SocketAddress peer,
                                                     ConnectionContext ctx,
                                                     ConnectionEnd end) -> boost::asio::awaitable<void> {
        // fetch_add returns the value before the addition: the first connection sees 0 and falls
        // through to the stuck branch, the next sees 1 and gets the real handling. Being atomic,
        // it lets only one connection see 0 even when several threads serve at once.
        if (served->fetch_add(1) > 0) return real(std::move(transport), peer, std::move(ctx), std::move(end));
        // Transport and end are passed as parameters, not captured: parameters move into the
        // coroutine's frame, whereas captures would die with this temporary lambda while the
        // coroutine is still suspended.
        return [](transport::Transport held, ConnectionEnd end) -> boost::asio::awaitable<void> {
            // A private signal that nothing triggers, so the wait does not end when the broker's
            // own stop signal fires.
            runtime::ShutdownSignal never;
            co_await never.wait();
            held.close();
            std::move(end).finish(Result<void>{});
        }(std::move(transport), std::move(end));
    };
}

TEST(BrokerShutdown, EndsInTimeWithAStuckConnectionAndTellsV5Clients) {
    TestBroker broker;
    BrokerOptions options;
    auto served = std::make_shared<std::atomic<int>>(0);
    options.serve = first_one_stuck(served);
    options.shutdown_time_limit = 1s;
    ASSERT_TRUE(broker.start(testing::loopback_config(), options));
    const std::uint16_t port = broker.port(ListenerKind::Tcp);
    RawClient stuck(port);
    stuck.send_connect("stuck", true);
    // Connections are served on several threads: the others connect only once
    // this one is being served, so that it is the one that sticks.
    for (int i = 0; i < 500 && served->load() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Without this the test could go on with no stuck connection, and one of the next two clients
    // would become the stuck one.
    ASSERT_EQ(served->load(), 1);
    RawClient v5(port), v3(port);
    v5.send_connect("polite-5", true);
    v3.send_connect("polite-3", false);
    // Reading both CONNACKs first makes sure the two clients are fully connected when the stop
    // comes, and leaves the next packet from the broker as the one checked below.
    ASSERT_TRUE(v5.read_packet());
    ASSERT_TRUE(v3.read_packet());

    const auto took = broker.stop();
    // The lower bound equals shutdown_time_limit: a stop that returned sooner would not have
    // waited for the stuck connection. The upper one leaves 2 s of slack for a busy machine.
    EXPECT_GE(took, 1s) << "the stuck connection was waited for";
    EXPECT_LT(took, 3s) << "and then given up";
    // The first check is that run() has ended at all, the second that its result is a success:
    // giving up a connection at the deadline does not make the shutdown an error.
    ASSERT_TRUE(broker.outcome());
    EXPECT_TRUE(*broker.outcome());
    const auto bye = v5.read_packet();
    ASSERT_TRUE(bye);
    // Byte 0 is the DISCONNECT packet type, byte 1 the remaining length and byte 2 the reason
    // code, which is why the next check skips an index.
    EXPECT_EQ((*bye)[0], 0xE0);
    EXPECT_EQ((*bye)[2], 0x8B) << "server shutting down";
    EXPECT_FALSE(v3.read_packet()) << "3.1.1 has no DISCONNECT from the server: the connection just closes";
    EXPECT_FALSE(stuck.read_packet()) << "aborted at the deadline";
    EXPECT_THROW(RawClient late(port), boost::system::system_error) << "the listener is closed";
}

// Drives MqttBroker directly instead of through TestBroker, because the stop has to be triggered
// before run() is called.
TEST(BrokerShutdown, StopBeforeRunIsSeenAndRunRunsOnce) {
    runtime::Runtime rt(2);
    auto built = rt.block_on(MqttBroker::with_config(testing::loopback_config()));
    ASSERT_TRUE(built);
    auto broker = std::move(*built);
    broker->shutdown_sender()->trigger();  // before run()
    const auto started = std::chrono::steady_clock::now();
    // The signal must be remembered, not just delivered to whoever is waiting. If it were lost,
    // block_on would not return and the test would hang here rather than fail.
    auto first = rt.block_on(broker->run());
    EXPECT_TRUE(first);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    auto second = rt.block_on(broker->run());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Invalid state: Broker already running");
    // After run() has been used there is no sender to hand out any more, so callers have to fetch
    // it beforehand, as above.
    EXPECT_FALSE(broker->shutdown_sender());
}

}  // namespace
}  // namespace quenlo::broker::server
