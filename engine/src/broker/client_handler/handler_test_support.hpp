#pragma once
// Test support: a broker's shared objects (router, storage, provider,
// statistics, monitor) without a server, connections served over in-memory
// streams, and a client end that speaks through the ordinary packet reader
// and writer. Included by the client handler's tests, and by the server's
// where a whole broker needs such a client.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/auth/auth_provider.hpp"
#include "broker/client_handler/client_handler.hpp"
#include "broker/client_handler/lifecycle/delayed_wills.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/router/message_router.hpp"
#include "broker/router/session_expiry.hpp"
#include "broker/stats/broker_stats.hpp"
#include "broker/storage/broker_storage.hpp"
#include "runtime/runtime.hpp"
#include "runtime/worker_contexts.hpp"
#include "session/session_holds.hpp"
#include "transport/memory_stream.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::broker::client_handler::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Accepts every CONNECT (user name "bad" is refused with 0x86, any other user
// name becomes the identity) and every subscription; refuses publishing to
// topics under "deny/".
class TestProvider final : public auth::AuthProvider {
public:
    asio::awaitable<Result<auth::AuthResult>> authenticate(const codec::ConnectPacket& connect,
                                                           const config::SocketAddress&) override {
        if (connect.username == "bad") co_return auth::AuthResult::refused(codec::ReasonCode::BadUserNameOrPassword);
        co_return auth::AuthResult::accepted(connect.username);
    }
    // Topics under "wait/" are decided only by the provider's coroutine, as
    // by a provider that has to ask elsewhere.
    std::optional<bool> authorize_publish_now(std::string_view, std::optional<std::string_view>,
                                              std::string_view topic) override {
        if (topic.starts_with("wait/")) return std::nullopt;
        return !topic.starts_with("deny/");
    }
    asio::awaitable<bool> authorize_publish(std::string_view, std::optional<std::string_view>,
                                            std::string_view topic) override {
        co_return !topic.starts_with("deny/") && !topic.starts_with("wait/deny/");
    }
    asio::awaitable<bool> authorize_subscribe(std::string_view, std::optional<std::string_view>,
                                              std::string_view) override {
        co_return true;
    }
};

class TestClient {
public:
    TestClient(std::unique_ptr<transport::ByteStream> stream, runtime::Runtime& rt, codec::ProtocolVersion version)
        : TestClient(transport::Transport(std::move(stream), transport::TransportKind::Tcp), rt, version) {}
    // Over any transport (a TCP connection to a whole broker, say).
    TestClient(transport::Transport transport, runtime::Runtime& rt, codec::ProtocolVersion version)
        : transport_(std::move(transport)), rt_(rt), version_(version) {}

    void send(const codec::Packet& packet) {
        auto r = rt_.block_on(transport::packet_io::write_packet(transport_, packet, version_));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    void send_bytes(std::vector<std::uint8_t> bytes) {
        rt_.block_on(transport_.write_and_flush(std::span<const std::uint8_t>(bytes)));
    }

    // The next packet; none when nothing came within `wait`; an error when the stream ended.
    std::optional<Result<codec::Packet>> receive(std::chrono::milliseconds wait = 2000ms) {
        return rt_.block_on(receive_within(wait));
    }
    // The next packet, which must come.
    codec::Packet expect(std::chrono::milliseconds wait = 2000ms) {
        auto r = receive(wait);
        if (!r) throw std::runtime_error("no packet within the wait");
        if (!*r) throw std::runtime_error("stream ended: " + r->error().to_string());
        return std::move(**r);
    }
    template <typename T>
    T expect_a(std::chrono::milliseconds wait = 2000ms) {
        auto p = expect(wait);
        if (!std::holds_alternative<T>(p)) throw std::runtime_error("unexpected packet: " + codec::to_string(p));
        return std::get<T>(std::move(p));
    }
    // True when the broker closed the stream within `wait` (packets before are skipped).
    bool closed(std::chrono::milliseconds wait = 2000ms) {
        for (;;) {
            auto r = receive(wait);
            if (!r) return false;
            if (!*r) return true;
        }
    }
    void close() { transport_.close(); }

private:
    asio::awaitable<std::optional<Result<codec::Packet>>> receive_within(std::chrono::milliseconds wait) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        boost::system::error_code ec;
        auto r = co_await (transport::packet_io::read_packet(transport_, buf_, version_, 1 << 28) ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
        if (r.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(r));
    }

    transport::Transport transport_;
    transport::packet_io::ReadBuffer buf_;
    runtime::Runtime& rt_;
    codec::ProtocolVersion version_;
};

struct TestBroker {
    runtime::Runtime rt;
    config::BrokerConfig config;
    HandlerContext ctx;
    std::vector<std::shared_future<Result<void>>> results;
    std::vector<std::shared_ptr<ClientHandler>> handlers;

    // file_storage: the file backend in that directory instead of memory storage.
    explicit TestBroker(std::function<void(config::BrokerConfig&)> tune = {}, bool with_storage = true,
                        std::size_t threads = 2, std::filesystem::path file_storage = {})
        : rt(threads) {
        if (tune) tune(config);
        ctx.config = std::make_shared<const config::BrokerConfig>(config);
        if (with_storage) {
            config::StorageConfig sc;
            sc.backend = file_storage.empty() ? config::StorageBackend::Memory : config::StorageBackend::File;
            sc.base_dir = std::move(file_storage);
            auto st = rt.block_on(storage::create_storage(sc));
            if (!st) throw std::runtime_error(st.error().to_string());
            ctx.storage = *st;
        }
        ctx.router = router::create_router(config, ctx.storage);
        ctx.auth = std::make_shared<TestProvider>();
        ctx.stats = stats::BrokerStats::create();
        ctx.monitor = std::make_shared<resource_monitor::ResourceMonitor>(
            resource_monitor::ResourceLimits::for_broker(config.max_clients));
        ctx.delayed_wills = std::make_shared<lifecycle::DelayedWills>();
        ctx.session_holds = std::make_shared<session::SessionHolds>();
        if (ctx.storage) ctx.session_expiry = std::make_shared<router::SessionExpiry>(ctx.router, ctx.session_holds);
        ctx.channel_bytes.shared = std::make_shared<runtime::ByteBudget>(kAllChannelsBytes);
        ctx.backlog_hold = make_backlog_hold();
    }
    ~TestBroker() {
        ctx.shutdown.trigger();
        for (auto& r : results) r.wait_for(3s);
    }

    // A connection served by a ClientHandler, launched as the broker's server
    // launches one (handlers[n] keeps the n-th, as the server's tracker
    // does); the returned client end plays the client.
    std::unique_ptr<TestClient> open(codec::ProtocolVersion version = codec::ProtocolVersion::V5) {
        auto [broker_end, client_end] = transport::make_memory_stream_pair("127.0.0.1:40000");
        auto handler = std::make_shared<ClientHandler>(
            transport::Transport(std::move(broker_end), transport::TransportKind::Tcp),
            *config::parse_socket_address("127.0.0.1:40000"), std::make_shared<const HandlerContext>(ctx));
        auto promise = std::make_shared<std::promise<Result<void>>>();
        results.push_back(promise->get_future().share());
        handlers.push_back(handler);
        ClientHandler::launch(std::move(handler), runtime::connection_executor(rt.executor()),
                              [promise](Result<void> r) { promise->set_value(std::move(r)); });
        return std::make_unique<TestClient>(std::move(client_end), rt, version);
    }

    // Ends sessions at their expiry, as the broker's task does. Not by
    // default: the task would take a worker's turn in the dealing out of
    // connections that some tests count on.
    void run_session_expiry() { (void)rt.spawn(router::SessionExpiry::run(ctx.session_expiry, ctx.shutdown)); }

    // The result of the n-th connection, waiting for its end.
    std::optional<Result<void>> result(std::size_t n, std::chrono::milliseconds wait = 10000ms) {
        if (results.at(n).wait_for(wait) != std::future_status::ready) return std::nullopt;
        return results.at(n).get();
    }

    // Opens, connects with CONNECT and expects a successful CONNACK.
    std::unique_ptr<TestClient> connected(std::string client_id,
                                          codec::ProtocolVersion version = codec::ProtocolVersion::V5,
                                          std::function<void(codec::ConnectPacket&)> tune = {}) {
        auto c = open(version);
        codec::ConnectPacket connect;
        connect.protocol_level = codec::version_level(version);
        connect.client_id = std::move(client_id);
        connect.keep_alive = 60;
        if (tune) tune(connect);
        c->send(connect);
        auto ack = c->expect_a<codec::ConnackPacket>();
        if (ack.reason_code != codec::ReasonCode::Success) throw std::runtime_error("CONNACK refused");
        return c;
    }
};

inline codec::PublishPacket make_publish(std::string_view topic, codec::QoS qos, std::uint16_t id = 0,
                                         std::string_view payload = "hello", bool retain = false) {
    codec::PublishPacket p;
    p.topic = topic;
    p.qos = qos;
    if (qos != codec::QoS::AtMostOnce) p.packet_id = id;
    p.payload = codec::SharedBytes::copy_of(payload);
    p.retain = retain;
    return p;
}

inline codec::SubscribePacket make_subscribe(std::uint16_t id, std::string filter, codec::QoS qos) {
    codec::SubscribePacket s;
    s.packet_id = id;
    s.subscriptions.push_back({std::move(filter), {qos, false, false, 0}});
    return s;
}

}  // namespace quenlo::broker::client_handler::test
