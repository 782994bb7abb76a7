// The client over TLS, WebSocket and WebSocket over TLS against our own
// broker's listeners on loopback, with certificates made for the test: round
// trips on each, the checks that refuse a server (untrusted chain, wrong
// name, no trust at all, no common application protocol), client
// certificates from a file and from memory, the system trust taken from
// SSL_CERT_FILE, and the WebSocket messages read as one byte stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "broker/server/testing/test_broker.hpp"
#include "transport/tls/pem.hpp"
#include "broker/tls_acceptor/test_certs.hpp"
#include "client/direct/client_state.hpp"
#include "client/testing/client_exercises.hpp"
#include "client/testing/message_inbox.hpp"

namespace quenlo::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using broker::server::ListenerKind;
using codec::QoS;
using testing::ClientRuntime;
using testing::MessageInbox;
using testing::options_for;

std::string file_text(const std::filesystem::path& path) {
    return transport::tls::read_pem_text(path).value();
}

// The certificates are made once and shared by the tests of this suite, while the runtime and the
// broker are members and so are new for each test. A test calls start_broker first, because the
// listener ports are not known before that.
class ClientTransports : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new broker::tls_acceptor::testing::TestPki(); }
    static void TearDownTestSuite() { delete pki_; }

    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the bodies may use the
        // certificate paths without checking them.
        if (!pki_->ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    }
    // `tls_host`: the last byte of the TLS listener's loopback address.
    void start_broker(bool require_client_cert = false, std::uint8_t tls_host = 1) {
        // The listeners set up here bind to port 0, which lets the system choose a free port;
        // port_of reads the chosen one once the broker runs.
        auto c = broker::server::testing::loopback_config();
        const auto any = broker::config::SocketAddress::v4({127, 0, 0, 1}, 0);
        auto tls = broker::config::TlsConfig::make(pki_->server_cert, pki_->server_key_pkcs8);
        tls.bind_addresses = {broker::config::SocketAddress::v4({127, 0, 0, tls_host}, 0)};
        tls.ca_file = pki_->ca_cert;
        tls.require_client_cert = require_client_cert;
        c.tls_config = tls;
        // One WebSocket configuration serves both the plain and the secure listener. Each binds to
        // port 0 on its own, so sharing the address does not make them collide.
        broker::config::WebSocketConfig ws;
        ws.bind_addresses = {any};
        c.websocket_config = ws;
        c.websocket_tls_config = ws;
        ASSERT_TRUE(broker_.start(c));
    }
    std::string port_of(ListenerKind kind) { return std::to_string(broker_.port(kind)); }
    // Fits start_broker's default tls_host of 1. A test that moves the TLS listener to another
    // loopback address has to build its own endpoint.
    asio::ip::tcp::endpoint tls_endpoint() { return {asio::ip::make_address("127.0.0.1"), broker_.port(ListenerKind::Tls)}; }

    // Settings that trust the test CA alone.
    static ClientTlsConfig trusting_test_ca(std::string host, asio::ip::tcp::endpoint at = {}) {
        // `host` is the name the certificate is checked against and `at` the address to connect
        // to, so a test can reach the real listener under a wrong name. The default `at` serves
        // settings given to set_tls_config, where the broker address supplies both.
        ClientTlsConfig tls(std::move(host), at);
        // Without this, a CA in the machine's own store could decide a case.
        tls.use_system_roots = false;
        EXPECT_TRUE(tls.load_ca_certs_file(pki_->ca_cert));
        return tls;
    }
    // One connect over TLS and a clean goodbye.
    Result<void> connect_once(ClientTlsConfig tls, const std::string& id = "tls-once") {
        auto client = MqttClient::with_options(options_for(id, true));
        // Returns the connect result untouched so that refusal tests can read the error.
        // Disconnecting is left out after a failure, when there is no session to end.
        auto connected = run_(client.connect_with_tls(std::move(tls), options_for(id, true)));
        if (connected) run_(client.disconnect());
        return connected;
    }

    static broker::tls_acceptor::testing::TestPki* pki_;
    ClientRuntime run_;
    broker::server::testing::TestBroker broker_;
};
broker::tls_acceptor::testing::TestPki* ClientTransports::pki_ = nullptr;

TEST_F(ClientTransports, RoundTripsOverTlsWebSocketAndSecureWebSocket) {
    start_broker();
    // The host given here is no usable name, so a successful round trip shows that the name to
    // check came from the address.
    const auto trust = [](MqttClient& c) { c.set_tls_config(trusting_test_ca("ignored: the address names the server")); };
    struct Case {
        std::string address;
        testing::Prepare prepare;
    };
    const Case cases[] = {
        {"mqtts://localhost:" + port_of(ListenerKind::Tls), trust},
        {"ws://127.0.0.1:" + port_of(ListenerKind::WebSocket) + "/mqtt", {}},
        {"wss://localhost:" + port_of(ListenerKind::WebSocketTls) + "/mqtt", trust},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Both values of the flag run over each of the three addresses, six exchanges in all.
        testing::exercise_qos_both_ways(run_, c.address, true, c.prepare);
        testing::exercise_qos_both_ways(run_, c.address, false, c.prepare);
    }
    // cases[0] is the mqtts address; retained messages and the will are exercised over that
    // transport alone.
    testing::exercise_retained_and_will(run_, cases[0].address, trust);
}

TEST_F(ClientTransports, ServersThatFailTheChecksAreRefused) {
    start_broker();
    const auto at = tls_endpoint();
    struct Case {
        const char* name;
        // A function, so that the settings are built when the case's turn comes and a failed load
        // inside it is reported under the case's name.
        std::function<ClientTlsConfig()> settings;
        const char* error;  // empty: connects
    };
    // Chain, name and protocol mismatches surface as handshake failures. "bad host" differs: it
    // cannot be a server name, so it is reported as a protocol error before a handshake. For the
    // application protocol one common entry is enough, which is why adding "mqtt" beside
    // "not-mqtt" connects.
    const Case cases[] = {
        {"trusted chain, right name", [&] { return trusting_test_ca("localhost", at); }, ""},
        {"an address the certificate names", [&] { return trusting_test_ca("127.0.0.1", at); }, ""},
        {"another CA's trust",
         [&] {
             ClientTlsConfig tls("localhost", at);
             tls.use_system_roots = false;
             // A valid CA that did not sign the server's certificate. This keeps the case apart
             // from "nothing trusted", where the trust store is empty.
             EXPECT_TRUE(tls.load_ca_certs_file(pki_->dir / "other_ca.pem"));
             return tls;
         },
         "Connection error: TLS connect failed: Connection error: TLS handshake failed: "},
        {"a name the certificate does not carry", [&] { return trusting_test_ca("broker.invalid", at); },
         "Connection error: TLS connect failed: Connection error: TLS handshake failed: "},
        {"nothing trusted",
         [&] {
             ClientTlsConfig tls("localhost", at);
             tls.use_system_roots = false;
             return tls;
         },
         "Connection error: TLS connect failed: Connection error: TLS handshake failed: "},
        {"no DNS name", [&] { return trusting_test_ca("bad host", at); },
         "Connection error: TLS connect failed: Protocol error: Invalid server hostname"},
        {"a protocol the listener does not speak",
         [&] {
             auto tls = trusting_test_ca("localhost", at);
             tls.set_alpn_protocols({"not-mqtt"});
             return tls;
         },
         "Connection error: TLS connect failed: Connection error: TLS handshake failed: "},
        {"the listener's protocol",
         [&] {
             auto tls = trusting_test_ca("localhost", at);
             tls.set_alpn_protocols({"not-mqtt", "mqtt"});
             return tls;
         },
         ""},
        {"checks off: any name and chain",
         [&] {
             ClientTlsConfig tls("broker.invalid", at);
             tls.use_system_roots = false;
             // Covers two faults at once: the name is wrong and no CA is loaded, and both are
             // accepted when verification is off.
             tls.verify_server_cert = false;
             return tls;
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connected = connect_once(c.settings());
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(connected) << connected.error().to_string();
        } else {
            ASSERT_FALSE(connected);
            // Only the start is compared, because the rest of a handshake error is the detail of
            // the particular failure.
            EXPECT_TRUE(connected.error().to_string().starts_with(c.error)) << connected.error().to_string();
        }
    }
}

TEST_F(ClientTransports, AddressesCheckTheServerUnlessTheClientIsInsecure) {
    start_broker(false, 2);
    // 127.0.0.2 is loopback too, but the certificate does not name it.
    const std::string unnamed = "mqtts://127.0.0.2:" + port_of(ListenerKind::Tls);
    auto strict = MqttClient::with_options(options_for("strict", true));
    strict.set_tls_config(trusting_test_ca("x"));
    EXPECT_FALSE(run_(strict.connect_with_options(unnamed, options_for("strict", true))));
    auto lax = MqttClient::with_options(options_for("lax", true));
    // The same address now connects without a trusted CA or a matching name, which shows that the
    // setting also governs connections made from an address.
    lax.set_insecure(true);
    EXPECT_TRUE(run_(lax.connect_with_options(unnamed, options_for("lax", true))));
    run_(lax.disconnect());
}

TEST_F(ClientTransports, ClientCertificateFromAFileOrFromMemory) {
    // From here on the listener asks for a client certificate and refuses a client that has none.
    start_broker(true);
    const auto at = tls_endpoint();
    // Only the failure is asserted, not its text. Under TLS 1.3 a client can finish its side of
    // the handshake before the server rejects it, so the error may first appear on a later read.
    EXPECT_FALSE(connect_once(trusting_test_ca("localhost", at), "no-cert"));

    auto from_files = trusting_test_ca("localhost", at);
    ASSERT_TRUE(from_files.load_client_certs_file(pki_->client_cert));
    ASSERT_TRUE(from_files.load_client_key_file(pki_->client_key));
    auto connected = connect_once(from_files, "cert-file");
    EXPECT_TRUE(connected) << connected.error().to_string();

    // The same certificate and key as above, passed as PEM text, so a difference in outcome would
    // lie in the loading path.
    auto from_memory = trusting_test_ca("localhost", at);
    ASSERT_TRUE(from_memory.load_client_certs_pem(file_text(pki_->client_cert)));
    ASSERT_TRUE(from_memory.load_client_key_pem(file_text(pki_->client_key)));
    connected = connect_once(from_memory, "cert-memory");
    EXPECT_TRUE(connected) << connected.error().to_string();

    // This client does present a certificate with its key and is still refused: having one is not
    // enough, it must be one the broker accepts.
    auto stranger = trusting_test_ca("localhost", at);
    ASSERT_TRUE(stranger.load_client_certs_file(pki_->stranger_cert));
    ASSERT_TRUE(stranger.load_client_key_file(pki_->stranger_key));
    EXPECT_FALSE(connect_once(stranger, "stranger"));
}

// A TLS server of the test's own that answers every CONNECT with a refusal
// naming another server (0x9C, Server Reference), for as long as it lives.
class RedirectingTlsServer {
public:
    RedirectingTlsServer(const broker::tls_acceptor::testing::TestPki& pki, std::string reference)
        : context_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        context_.use_certificate_chain_file(pki.server_cert.string());
        context_.use_private_key_file(pki.server_key_pkcs8.string(), asio::ssl::context::pem);
        // One thread serves one client at a time. It uses the members through `this`, so the
        // destructor has to join it before they go.
        thread_ = std::thread([this, reference = std::move(reference)] {
            for (;;) {
                // Inside the loop, so that a client that breaks off costs its own connection and
                // the server goes on accepting.
                try {
                    asio::ssl::stream<asio::ip::tcp::socket> tls(acceptor_.accept(), context_);
                    // Checked right after accept, because the connection that wakes the thread at
                    // shutdown is no TLS client and would otherwise be taken into a handshake.
                    if (stopping_) return;
                    tls.handshake(asio::ssl::stream_base::server);
                    std::uint8_t head[2];
                    asio::read(tls, asio::buffer(head));
                    // head[1] is read as the whole remaining length. That holds for a CONNECT of
                    // up to 127 bytes after the header; MQTT uses further length bytes above that.
                    std::vector<std::uint8_t> rest(head[1]);
                    asio::read(tls, asio::buffer(rest));  // the CONNECT
                    std::vector<std::uint8_t> connack = {0x20, static_cast<std::uint8_t>(6 + reference.size()), 0x00, 0x9C,
                                                         static_cast<std::uint8_t>(3 + reference.size()), 0x1C, 0x00,
                                                         static_cast<std::uint8_t>(reference.size())};
                    connack.insert(connack.end(), reference.begin(), reference.end());
                    asio::write(tls, asio::buffer(connack));
                    // The connection stays open until the client closes it, so that the CONNACK is
                    // not cut short by the server leaving first.
                    boost::system::error_code ec;
                    std::uint8_t sink[64];
                    while (!ec) tls.read_some(asio::buffer(sink), ec);  // until the client goes
                } catch (const std::exception&) {
                    // An error during shutdown ends the thread; at other times the loop waits for
                    // the next client.
                    if (stopping_) return;
                }
            }
        });
    }
    ~RedirectingTlsServer() {
        // Set before the connection below, so that the thread sees it when accept returns.
        stopping_ = true;
        // Wakes the blocking accept.
        asio::ip::tcp::socket poke(io_);
        // The result does not matter: the connection exists to make accept return.
        boost::system::error_code ignored;
        poke.connect(acceptor_.local_endpoint(), ignored);
        // Returns once the thread is back at accept and sees the flag, so clients must have closed
        // their connections by then.
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Declared before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context io_;
    asio::ssl::context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST_F(ClientTransports, ARedirectFromTlsNeverLeadsToAPlainTransport) {
    start_broker();
    struct Case {
        std::string reference;
        bool followed;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1:" + port_of(ListenerKind::Tcp), false},
        {"ws://127.0.0.1:" + port_of(ListenerKind::WebSocket) + "/mqtt", false},
        {"127.0.0.1:" + port_of(ListenerKind::Tcp), false},
        {"mqtts://localhost:" + port_of(ListenerKind::Tls), true},
        {"wss://localhost:" + port_of(ListenerKind::WebSocketTls) + "/mqtt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        // Each case gets a server of its own with one fixed reference; both clients below are sent
        // to it in turn.
        RedirectingTlsServer server(*pki_, c.reference);
        const asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), server.port()};
        // Both entries: settings given for one connect, and an address.
        auto direct = connect_once(trusting_test_ca("localhost", at), "redirected");
        auto client = MqttClient::with_options(options_for("redirected-by-address", true));
        client.set_tls_config(trusting_test_ca("x"));
        auto by_address = run_(client.connect_with_options("mqtts://localhost:" + std::to_string(server.port()),
                                                           options_for("redirected-by-address", true)));
        for (const auto* result : {&direct, &by_address}) {
            if (c.followed) {
                // Following the redirect means a second TLS handshake, this time with the broker,
                // so success also shows that the trust settings were used for the new address.
                EXPECT_TRUE(*result) << result->error().to_string();
            } else {
                ASSERT_FALSE(*result);
                EXPECT_EQ(result->error().to_string(),
                          "Connection error: Server redirect refused: a secure connection is not moved to a plain "
                          "transport");
            }
        }
        // connect_once has already disconnected the direct client; this one still holds its
        // connection.
        if (by_address) run_(client.disconnect());
    }
}

// Sets environment variables for one scope and puts back what was there.
class ScopedEnv {
public:
    // A null value removes the variable for the scope, which differs from setting it to an empty
    // text.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The old value is copied at once, because the pointer from getenv may not survive the
        // setenv that follows.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // Undone in reverse, so that a name set twice ends with its oldest value. With 1 at first,
        // then 2, then 3, the saved values are 1 and 2; 2 is put back first and 1 last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ClientTransports, SystemTrustComesFromSslCertFileAndSslCertDir) {
    start_broker();
    const auto at = tls_endpoint();
    // Built once, before the variables change, and reused in the three scopes below. Their
    // different outcomes show that the variables are read when connecting and not when the
    // settings are made.
    ClientTlsConfig system_only("localhost", at);  // use_system_roots, no CA of its own
    {
        ScopedEnv env;
        env.set("SSL_CERT_FILE", pki_->ca_cert.c_str());
        // Removed, so that a directory from the surrounding environment cannot supply the trust.
        env.set("SSL_CERT_DIR", nullptr);
        auto connected = connect_once(system_only, "env-file");
        EXPECT_TRUE(connected) << connected.error().to_string();
    }
    {
        // A directory of hashed names, as c_rehash leaves it.
        const auto dir = pki_->dir / "hashed";
        std::filesystem::create_directories(dir);
        // OpenSSL finds a CA in a directory by a file name made of the subject's hash and a
        // number, here ".0". The command copies the CA and links it under that name; -f lets a
        // repeated run replace the link.
        const std::string hash_cmd = "cd '" + dir.string() + "' && cp '" + pki_->ca_cert.string() +
                                     "' ca.pem && ln -sf ca.pem \"$(openssl x509 -hash -noout -in ca.pem).0\"";
        ASSERT_EQ(std::system(hash_cmd.c_str()), 0);
        ScopedEnv env;
        // The file names a CA that does not fit, so success can come from the directory alone.
        env.set("SSL_CERT_FILE", (pki_->dir / "other_ca.pem").c_str());
        env.set("SSL_CERT_DIR", dir.c_str());
        auto connected = connect_once(system_only, "env-dir");
        EXPECT_TRUE(connected) << connected.error().to_string();
    }
    {
        ScopedEnv env;
        env.set("SSL_CERT_FILE", (pki_->dir / "other_ca.pem").c_str());
        env.set("SSL_CERT_DIR", nullptr);
        // With the wrong CA in the file and no directory the connection fails: what an earlier
        // scope trusted is not remembered.
        EXPECT_FALSE(connect_once(system_only, "env-other"));
    }
}

// A WebSocket server of the test's own, to send the client messages our
// broker never would.
class ScriptedWebSocketServer {
public:
    using Script = std::function<void(websocket::stream<asio::ip::tcp::socket>&)>;

    ScriptedWebSocketServer(bool agree_on_mqtt, Script script)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, agree_on_mqtt, script = std::move(script)] {
            try {
                websocket::stream<asio::ip::tcp::socket> ws(acceptor_.accept());
                if (agree_on_mqtt) {
                    // Has to be set before accept(), which sends the handshake response that
                    // carries the header.
                    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
                        r.set(beast::http::field::sec_websocket_protocol, "mqtt");
                    }));
                }
                ws.accept();
                // Applies to the messages the script writes from here on, until it switches to
                // text.
                ws.binary(true);
                script(ws);
            } catch (const std::exception&) {
                // The client went away: the test's own checks say whether that was right.
            }
        });
    }
    ~ScriptedWebSocketServer() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // Waits for the script to end, so a script has to return once its client has gone.
        thread_.join();
    }
    std::string address() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/mqtt"; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

using Bytes = std::vector<std::uint8_t>;

Bytes publish_v5(std::string_view topic, std::string_view payload) {
    // A QoS 0 PUBLISH. The length counts two topic length bytes, the topic, one property length
    // byte and the payload: "t/a" with "1" gives 2 + 3 + 1 + 1 = 7, for 9 bytes in all. It is
    // written as one byte, so the sum must stay at or below 127.
    Bytes p = {0x30, static_cast<std::uint8_t>(2 + topic.size() + 1 + payload.size()), 0x00,
               static_cast<std::uint8_t>(topic.size())};
    p.insert(p.end(), topic.begin(), topic.end());
    p.push_back(0x00);  // no properties
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Returns one whole message, however many frames it came in. It throws when the connection closes,
// which ends the calling script through the server's catch.
Bytes read_message(websocket::stream<asio::ip::tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    // Copied out, because the buffer is local. A flat_buffer keeps its content in one piece, so
    // one pointer and a size cover it.
    return Bytes(data, data + buffer.size());
}

TEST(ClientWebSocket, BinaryMessagesAreOneByteStreamAndTextEndsTheConnection) {
    // Written by the test and read on the server's thread. It is declared before the server, so it
    // outlives that thread.
    std::atomic<bool> send_text{false};
    ScriptedWebSocketServer server(true, [&](auto& ws) {
        read_message(ws);                                        // CONNECT
        // Three bytes follow the header: no session present, reason 0 for success, and no
        // properties.
        Bytes connack = {0x20, 0x03, 0x00, 0x00, 0x00};
        ws.write(asio::buffer(connack));
        Bytes subscribe = read_message(ws);
        while (subscribe.at(0) != 0x82) {  // PINGREQ from the keep-alive meanwhile
            // Whatever is not a SUBSCRIBE gets a PINGRESP, so the client does not give up on its
            // keep-alive before subscribing.
            ws.write(asio::buffer(Bytes{0xD0, 0x00}));
            subscribe = read_message(ws);
        }
        // Bytes 2 and 3 of the SUBSCRIBE are its packet identifier, given a one-byte remaining
        // length; they are sent back so that the client can match the answer. The last two bytes
        // are no properties and granted QoS 0.
        Bytes suback = {0x90, 0x04, subscribe.at(2), subscribe.at(3), 0x00, 0x00};
        // Two packets in one message, then one packet over two messages.
        Bytes two = publish_v5("t/a", "1");
        const Bytes second = publish_v5("t/b", "2");
        two.insert(two.end(), second.begin(), second.end());
        const Bytes split = publish_v5("t/c", "3");
        ws.write(asio::buffer(suback));
        ws.write(asio::buffer(two));
        // Cuts the 9 bytes after 3, in the middle of the topic length. The client has to keep the
        // fixed header and half a field until the next message brings the other 6.
        ws.write(asio::buffer(split.data(), 3));
        ws.write(asio::buffer(split.data() + 3, split.size() - 3));
        while (!send_text) std::this_thread::sleep_for(1ms);
        // The packet written next is well formed, so its being sent as text is the one thing the
        // client can object to.
        ws.text(true);
        ws.write(asio::buffer(publish_v5("t/d", "4")));
        beast::flat_buffer rest;
        boost::system::error_code ec;
        while (!ec) ws.read(rest, ec);  // until the client closes
    });
    ClientRuntime run;
    MessageInbox inbox;
    auto client = MqttClient::with_options(options_for("ws-stream", true));
    auto connected = run(client.connect_with_options(server.address(), options_for("ws-stream", true)));
    ASSERT_TRUE(connected) << connected.error().to_string();
    ASSERT_TRUE(run(client.subscribe("t/#", {QoS::AtMostOnce}, inbox.callback())));
    auto got = inbox.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    // Compared without order, because the topics differ and may be delivered on different dispatch
    // threads. A multiset also keeps duplicates, so a repeated delivery would show.
    std::multiset<std::string> payloads;
    for (const auto& m : got) payloads.insert(m.topic + "=" + m.payload);
    EXPECT_EQ(payloads, (std::multiset<std::string>{"t/a=1", "t/b=2", "t/c=3"}));

    // Set after the three binary packets were received, so the closing connection cannot take one
    // of them away.
    send_text = true;
    // The close happens in the background, so the test polls for it and gives up after ten
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client.is_connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(inbox.now().size(), 3u);  // the text message's packet was not taken
}

// Our own Maximum Packet Size bounds what a WebSocket message may bring: a
// larger packet ends the connection and is not delivered.
TEST(ClientWebSocket, APacketAboveOurMaximumEndsTheConnection) {
    ScriptedWebSocketServer server(true, [](auto& ws) {
        read_message(ws);  // CONNECT
        ws.write(asio::buffer(Bytes{0x20, 0x03, 0x00, 0x00, 0x00}));
        // The packet has 2 + 5 + 1 + 100 = 108 bytes after its two header bytes, 110 in all,
        // against the limit of 64 set below.
        ws.write(asio::buffer(publish_v5("t/big", std::string(100, 'x'))));
        beast::flat_buffer rest;
        boost::system::error_code ec;
        while (!ec) ws.read(rest, ec);
    });
    ClientRuntime run;
    MessageInbox inbox;
    auto options = options_for("ws-small", true);
    options.maximum_packet_size = 64;
    auto client = MqttClient::with_options(options);
    // Registered directly and before connecting, because the script sends the packet right after
    // the CONNACK and answers no SUBSCRIBE. Being inline, the callback would run on the receiving
    // side without passing through the pool.
    client.state().callbacks.register_callback("t/#", inbox.callback(), true);
    // Connecting succeeds, as the CONNACK is small; the connection ends when the large packet
    // arrives.
    ASSERT_TRUE(run(client.connect_with_options(server.address(), options)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client.is_connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(client.is_connected());
    EXPECT_TRUE(inbox.now().empty());
}

TEST(ClientWebSocket, AServerThatDoesNotSpeakMqttIsRefused) {
    // The WebSocket handshake itself succeeds but names no subprotocol. The script's read then
    // waits until the client sends something or leaves.
    ScriptedWebSocketServer server(false, [](auto& ws) { read_message(ws); });
    ClientRuntime run;
    auto client = MqttClient::with_options(options_for("ws-other", true));
    auto connected = run(client.connect_with_options(server.address(), options_for("ws-other", true)));
    ASSERT_FALSE(connected);
    // The whole text is compared, so that a failure for another reason, such as a refused TCP
    // connection, does not pass.
    EXPECT_EQ(connected.error().to_string(),
              "Connection error: WebSocket connect failed: Connection error: the server did not agree on the "
              "subprotocol mqtt");
}

}  // namespace
}  // namespace quenlo::client
