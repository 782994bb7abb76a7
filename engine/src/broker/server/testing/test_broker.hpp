#pragma once
// Test support: a broker running on its own runtime for one test, and a tiny
// blocking MQTT client for raw checks (CONNACK or not, DISCONNECT reason).

#include "broker/server/mqtt_broker.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::broker::server::testing {

// Polls `condition` from the test thread until it holds (true) or `timeout` passes (false).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline config::BrokerConfig loopback_config() {
    config::BrokerConfig c;
    c.bind_addresses = {config::SocketAddress::v4({127, 0, 0, 1}, 0)};
    c.storage_config.enable_persistence = false;
    return c;
}

class TestBroker {
public:
    TestBroker() = default;
    ~TestBroker() {
        if (stop_) stop();
    }

    // `before_run` sees the built broker before run() (to attach a configuration watcher, say).
    Result<void> start(config::BrokerConfig config, BrokerOptions options = {},
                       const std::function<void(MqttBroker&)>& before_run = {}) {
        auto built = rt_.block_on(MqttBroker::with_config(std::move(config), std::move(options)));
        if (!built) return fail(built.error());
        broker_ = std::move(*built);
        if (before_run) before_run(*broker_);
        stop_ = broker_->shutdown_sender();
        rt_.spawn(run_and_record(broker_.get(), outcome_, finished_));
        // Polled from this thread: only the value matters here.
        auto ready = broker_->ready_receiver();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ready.get()) {
            if (std::chrono::steady_clock::now() > deadline) return fail(MqttError::invalid_state("broker not ready"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }

    MqttBroker& broker() { return *broker_; }
    runtime::Runtime& runtime() { return rt_; }
    std::uint16_t port(ListenerKind kind) const { return broker_->local_addresses(kind).at(0).port; }

    // Triggers the stop and waits for run() to end; how long that took.
    std::chrono::steady_clock::duration stop() {
        const auto started = std::chrono::steady_clock::now();
        stop_->trigger();
        rt_.block_on(finished_.wait_for(std::chrono::seconds(20)));
        stop_.reset();
        return std::chrono::steady_clock::now() - started;
    }
    const std::optional<Result<void>>& outcome() const { return *outcome_; }
    // Stops the broker when it runs and lets it go, as a restart does: its
    // storage directory is free for the next broker.
    void drop() {
        if (stop_) stop();
        broker_.reset();
    }

private:
    static boost::asio::awaitable<void> run_and_record(MqttBroker* broker, std::shared_ptr<std::optional<Result<void>>> out,
                                                       runtime::ShutdownSignal finished) {
        Result<void> result = co_await broker->run();
        *out = std::move(result);
        finished.trigger();
    }
    runtime::Runtime rt_{4};
    std::unique_ptr<MqttBroker> broker_;
    std::optional<runtime::ShutdownSignal> stop_;
    runtime::ShutdownSignal finished_;
    std::shared_ptr<std::optional<Result<void>>> outcome_ = std::make_shared<std::optional<Result<void>>>();
};

// A blocking client speaking just enough MQTT for the listener tests.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, const char* host = "127.0.0.1") : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address(host), port});
    }

    void send_connect(const std::string& client_id, bool v5) {
        std::vector<std::uint8_t> body = {0x00, 0x04, 'M', 'Q', 'T', 'T', static_cast<std::uint8_t>(v5 ? 5 : 4), 0x02, 0x00, 0x3c};
        if (v5) body.push_back(0x00);  // no properties
        body.push_back(static_cast<std::uint8_t>(client_id.size() >> 8));
        body.push_back(static_cast<std::uint8_t>(client_id.size()));
        body.insert(body.end(), client_id.begin(), client_id.end());
        std::vector<std::uint8_t> packet = {0x10, static_cast<std::uint8_t>(body.size())};
        packet.insert(packet.end(), body.begin(), body.end());
        boost::asio::write(socket_, boost::asio::buffer(packet));
    }

    // The next packet's bytes (fixed header included), or nothing at the end
    // of the stream or when none began within 5 s.
    std::optional<std::vector<std::uint8_t>> read_packet() {
        pollfd waiting{socket_.native_handle(), POLLIN, 0};
        if (::poll(&waiting, 1, 5000) != 1) return std::nullopt;
        std::uint8_t head[2];
        boost::system::error_code ec;
        boost::asio::read(socket_, boost::asio::buffer(head), ec);
        if (ec) return std::nullopt;
        std::vector<std::uint8_t> packet(head, head + 2);
        std::vector<std::uint8_t> rest(head[1]);
        boost::asio::read(socket_, boost::asio::buffer(rest), ec);
        if (ec) return std::nullopt;
        packet.insert(packet.end(), rest.begin(), rest.end());
        return packet;
    }

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace quenlo::broker::server::testing
