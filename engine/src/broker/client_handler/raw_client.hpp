#pragma once
// Test support: an MQTT 3.1.1 client on a blocking loopback socket that
// reads only when told to, for tests that need a client the broker cannot
// hurry (one that stops reading, or floods).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "broker/client_handler/handler_test_support.hpp"
#include "codec/encode.hpp"

namespace quenlo::broker::client_handler::test {

// An MQTT 3.1.1 client on a blocking socket that reads only when told to.
class RawClient {
public:
    RawClient(std::uint16_t port, const std::string& id, bool clean = true, int receive_buffer = 0) : socket_(io_) {
        socket_.open(asio::ip::tcp::v4());
        if (receive_buffer) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        codec::ConnectPacket connect;
        connect.protocol_level = 4;
        connect.client_id = id;
        connect.clean_start = clean;
        connect.keep_alive = 600;
        send(connect);
        std::array<std::uint8_t, 4> connack{};
        asio::read(socket_, asio::buffer(connack));
        EXPECT_EQ(connack[3], 0) << "CONNACK return code";
    }

    void send(const codec::Packet& packet) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(codec::encode(packet, codec::ProtocolVersion::V311, bytes));
        asio::write(socket_, asio::buffer(bytes));
    }
    void subscribe(const std::string& filter, codec::QoS qos) {
        send(make_subscribe(1, filter, qos));
        std::array<std::uint8_t, 5> suback{};
        asio::read(socket_, asio::buffer(suback));
    }
    void publish(const std::string& topic, std::size_t size, codec::QoS qos = codec::QoS::AtMostOnce, std::uint16_t id = 0) {
        send(make_publish(topic, qos, id, std::string(size, 'x')));
    }
    // Reads `n` bytes (acknowledgements the test expects).
    void read(std::size_t n) { (void)take(n); }
    // Reads and returns `n` bytes.
    std::vector<std::uint8_t> take(std::size_t n) {
        std::vector<std::uint8_t> bytes(n);
        asio::read(socket_, asio::buffer(bytes));
        return bytes;
    }
    // Bytes that have arrived and are not read yet.
    std::size_t available() { return socket_.available(); }
    // Waits until `n` bytes have arrived (or the time is up); how many did.
    std::size_t await_bytes(std::size_t n, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (available() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return available();
    }
    void close() { socket_.close(); }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

}  // namespace quenlo::broker::client_handler::test
