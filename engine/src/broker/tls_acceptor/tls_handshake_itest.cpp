// The TLS listener side against a real TLS client on loopback, with a PKI made
// by the openssl command: key encodings, ALPN, client certificates, failures
// and the handshake time limit.
#include "broker/tls_acceptor/load_pem.hpp"
#include "broker/tls_acceptor/log_target.hpp"
#include "broker/tls_acceptor/test_certs.hpp"
#include "broker/tls_acceptor/tls_connection.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>

namespace quenlo::broker::tls_acceptor {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

enum class ClientMode { Handshake, CloseAtOnce, PlainMqtt, StayIdle };

struct ClientPlan {
    std::vector<std::string> alpn;
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> cert;  // cert, key
    ClientMode mode = ClientMode::Handshake;
};

struct Outcome {
    std::optional<MqttError> server_error;
    bool verified = false;
    std::vector<std::string> names;  // the transport's verified certificate names
    bool exchanged = false;  // bytes went both ways over the TLS transport
};

asio::awaitable<void> run_client(std::uint16_t port, ClientPlan plan, std::shared_ptr<std::string> received) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    boost::system::error_code ec;
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (plan.mode == ClientMode::CloseAtOnce) co_return;
    if (plan.mode == ClientMode::PlainMqtt) {
        const std::uint8_t connect[] = {0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3c, 0x00, 0x00};
        co_await asio::async_write(socket, asio::buffer(connect), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (plan.mode != ClientMode::Handshake) {
        std::uint8_t sink[64];
        while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    ssl::context ctx(ssl::context::tls_client);
    if (!plan.alpn.empty()) {
        std::vector<unsigned char> wire;
        for (const auto& p : plan.alpn) {
            wire.push_back(static_cast<unsigned char>(p.size()));
            wire.insert(wire.end(), p.begin(), p.end());
        }
        SSL_CTX_set_alpn_protos(ctx.native_handle(), wire.data(), static_cast<unsigned>(wire.size()));
    }
    if (plan.cert) {
        ctx.use_certificate_chain_file(plan.cert->first.string());
        ctx.use_private_key_file(plan.cert->second.string(), ssl::context::pem);
    }
    ssl::stream<tcp::socket> stream(std::move(socket), ctx);
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::array<char, 5> hello{};
    co_await asio::async_read(stream, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    received->assign(hello.data(), hello.size());
    co_await asio::async_write(stream, asio::buffer(std::string_view("world")), asio::redirect_error(asio::use_awaitable, ec));
    std::uint8_t sink[16];
    while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Outcome> handshake_pair(std::shared_ptr<const TlsServerConfig> config, ClientPlan plan,
                                        std::chrono::steady_clock::duration limit = 5s) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto received = std::make_shared<std::string>();
    auto client = runtime::spawn(ex, run_client(acceptor.local_endpoint().port(), std::move(plan), received));
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    Outcome outcome;
    auto tls = co_await accept_tls(std::move(config), std::move(socket), "127.0.0.1:1", limit);
    if (!tls) {
        outcome.server_error = tls.error();
        co_await client.join_for(5s);
        co_return outcome;
    }
    outcome.verified = tls->client_certificate_verified();
    auto transport = make_tls_transport(std::move(*tls));
    outcome.names = transport.client_certificate_names();
    if (co_await transport.write_and_flush(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hello"), 5))) {
        std::array<std::uint8_t, 5> world{};
        std::size_t got = 0;
        while (got < world.size()) {
            auto n = co_await transport.read_some(std::span(world).subspan(got));
            if (!n || *n == 0) break;
            got += *n;
        }
        outcome.exchanged = got == 5 && std::string(world.begin(), world.end()) == "world" && *received == "hello";
    }
    transport.close();
    co_await client.join_for(5s);
    co_return outcome;
}

class TlsHandshake : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
    static void TearDownTestSuite() { delete pki_; }
    void SetUp() override {
        if (!pki_->ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    }

    Result<std::shared_ptr<const TlsServerConfig>> build(const std::filesystem::path& cert, const std::filesystem::path& key,
                                                         std::optional<std::filesystem::path> ca, bool require,
                                                         std::vector<std::string> alpn = {"mqtt"}) {
        return rt_.block_on([&]() -> asio::awaitable<Result<std::shared_ptr<const TlsServerConfig>>> {
            auto chain = co_await load_certs(cert);
            if (!chain) co_return fail(chain.error());
            auto k = co_await load_private_key(key);
            if (!k) co_return fail(k.error());
            auto cfg = TlsAcceptorConfig::create(std::move(*chain), std::move(*k)).with_alpn_protocols(alpn);
            if (ca) {
                auto cas = co_await load_certs(*ca);
                if (!cas) co_return fail(cas.error());
                cfg = std::move(cfg).with_client_ca_certs(std::move(*cas));
            }
            cfg.require_client_cert = require;
            co_return build_tls_server_config(cfg);
        }());
    }
    std::shared_ptr<const TlsServerConfig> build_ok(std::optional<std::filesystem::path> ca = {}, bool require = false,
                                                    std::vector<std::string> alpn = {"mqtt"}) {
        auto cfg = build(pki_->server_cert, pki_->server_key_pkcs8, std::move(ca), require, std::move(alpn));
        EXPECT_TRUE(cfg) << cfg.error().to_string();
        return cfg ? *cfg : nullptr;
    }
    Outcome run(std::shared_ptr<const TlsServerConfig> cfg, ClientPlan plan, std::chrono::steady_clock::duration limit = 5s) {
        return rt_.block_on(handshake_pair(std::move(cfg), std::move(plan), limit));
    }

    static testing::TestPki* pki_;
    runtime::Runtime rt_{2};
};
testing::TestPki* TlsHandshake::pki_ = nullptr;

TEST_F(TlsHandshake, EveryKeyEncodingServes) {
    struct Case {
        const char* name;
        std::filesystem::path cert, key;
    };
    const Case cases[] = {
        {"RSA in PKCS#8", pki_->server_cert, pki_->server_key_pkcs8},
        {"RSA in PKCS#1", pki_->server_cert, pki_->server_key_pkcs1},
        {"EC in SEC1", pki_->ec_server_cert, pki_->ec_server_key_sec1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = build(c.cert, c.key, {}, false);
        ASSERT_TRUE(cfg) << cfg.error().to_string();
        const Outcome o = run(*cfg, {{"mqtt"}});
        EXPECT_FALSE(o.server_error);
        EXPECT_TRUE(o.exchanged);
    }
}

TEST_F(TlsHandshake, AlpnIsTheServersChoiceAndAMismatchIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> server, client;
        bool accepted;
        const char* completion;
    };
    const Case cases[] = {
        {"mqtt offered", {"mqtt"}, {"h2", "mqtt"}, true, "TLS handshake completed with 127.0.0.1:1 (ALPN: mqtt)"},
        {"nothing offered", {"mqtt"}, {}, true, "TLS handshake completed with 127.0.0.1:1 (no ALPN)"},
        {"only others offered", {"mqtt"}, {"h2"}, false, nullptr},
        {"WebSocket listener takes http/1.1", {"http/1.1"}, {"http/1.1"}, true,
         "TLS handshake completed with 127.0.0.1:1 (ALPN: http/1.1)"},
        {"WebSocket listener refuses mqtt alone", {"http/1.1"}, {"mqtt"}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        const Outcome o = run(build_ok({}, false, c.server), {c.client});
        EXPECT_EQ(!o.server_error, c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(o.exchanged);
            EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, c.completion));
        }
    }
}

TEST_F(TlsHandshake, ClientCertificatePolicy) {
    struct Case {
        const char* name;
        bool with_ca, require;
        std::optional<std::pair<std::filesystem::path, std::filesystem::path>> client;
        bool accepted, verified;
    };
    const auto ours = std::make_pair(pki_->client_cert, pki_->client_key);
    const auto stranger = std::make_pair(pki_->stranger_cert, pki_->stranger_key);
    const Case cases[] = {
        {"required and presented", true, true, ours, true, true},
        {"required and missing", true, true, std::nullopt, false, false},
        {"required, other CA", true, true, stranger, false, false},
        {"optional and missing", true, false, std::nullopt, true, false},
        {"optional, other CA", true, false, stranger, false, false},
        {"no CA: nothing asked", false, false, ours, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = build_ok(c.with_ca ? std::optional(pki_->ca_cert) : std::nullopt, c.require);
        const Outcome o = run(cfg, {{"mqtt"}, c.client});
        EXPECT_EQ(!o.server_error, c.accepted) << (o.server_error ? o.server_error->to_string() : "");
        EXPECT_EQ(o.verified, c.verified);
        // Only a verified certificate lends its names to the connection.
        EXPECT_EQ(o.names, c.verified ? std::vector<std::string>{"client"} : std::vector<std::string>{});
        if (c.accepted) {
            EXPECT_TRUE(o.exchanged);
        }
    }
}

TEST_F(TlsHandshake, FailuresNameTheirCause) {
    struct Case {
        const char* name;
        ClientMode mode;
        std::chrono::milliseconds limit;
        std::string expected;  // exact display text, or prefix when ending with "*"
    };
    const Case cases[] = {
        {"closed before ClientHello", ClientMode::CloseAtOnce, 5000ms, "Connection error: TLS handshake failed: tls handshake eof"},
        {"silent client", ClientMode::StayIdle, 200ms, "Connection error: TLS handshake failed: tls handshake timed out"},
        {"plain MQTT on the TLS port", ClientMode::PlainMqtt, 5000ms, "Connection error: TLS handshake failed: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        const auto started = std::chrono::steady_clock::now();
        const Outcome o = run(build_ok(), {{}, {}, c.mode}, c.limit);
        ASSERT_TRUE(o.server_error);
        const std::string text = o.server_error->to_string();
        if (c.expected.ends_with('*')) {
            EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << text;
            EXPECT_GT(text.size(), c.expected.size()) << "the library's reason follows";
        } else {
            EXPECT_EQ(text, c.expected);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        const std::string reason = text.substr(std::string("Connection error: TLS handshake failed: ").size());
        EXPECT_TRUE(logs.contains(log::Level::Error, kTarget, "TLS handshake failed with 127.0.0.1:1: " + reason));
    }
}

TEST_F(TlsHandshake, ServerConfigurationErrors) {
    auto no_ca = build(pki_->server_cert, pki_->server_key_pkcs8, std::nullopt, true);
    ASSERT_FALSE(no_ca);
    EXPECT_EQ(no_ca.error().to_string(), "Configuration error: Client certificates require a trusted CA certificate");

    auto wrong_key = build(pki_->server_cert, pki_->client_key, std::nullopt, false);
    ASSERT_FALSE(wrong_key);
    EXPECT_TRUE(wrong_key.error().to_string().starts_with("Configuration error: Failed to configure server cert: "))
        << wrong_key.error().to_string();

    auto key_as_cert = build(pki_->server_key_pkcs8, pki_->server_key_pkcs8, std::nullopt, false);
    ASSERT_FALSE(key_as_cert);
    EXPECT_EQ(key_as_cert.error().to_string(), "Configuration error: No certificates found in file");
}

}  // namespace
}  // namespace quenlo::broker::tls_acceptor
