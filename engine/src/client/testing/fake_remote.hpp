#pragma once
// Test support: a scripted MQTT server on a free loopback port, driven from
// the test's own thread one whole packet at a time, for what no real broker
// would send (a wildcard topic, a second CONNACK) or to stop an exchange
// half-way.
//
//   FakeRemote remote;                         // listening on 127.0.0.1:<free>
//   client.connect_with_options(remote.address(), o) runs elsewhere;
//   auto connect = remote.accept();            // the client's CONNECT
//   remote.send(codec::ConnackPacket{});
//   auto p = remote.next();                    // none: nothing within 5 s, or closed

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "codec/encode.hpp"
#include "codec/packet.hpp"
#include "transport/packet_io/try_decode.hpp"

namespace quenlo::client::testing {

class FakeRemote {
public:
    FakeRemote() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string address() const { return "mqtt://127.0.0.1:" + std::to_string(port()); }

    // The next connection's CONNECT (none within the time: none); the packets
    // that follow are read and written in that CONNECT's protocol version.
    std::optional<codec::ConnectPacket> accept(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        drop();
        socket_.emplace(io_);
        bool accepted = false;
        acceptor_.async_accept(*socket_, [&](boost::system::error_code ec) { accepted = !ec; });
        run_for(within, [&] { acceptor_.cancel(); });
        if (!accepted) return std::nullopt;
        buffer_ = transport::packet_io::ReadBuffer(4096);
        version_ = codec::ProtocolVersion::V5;
        auto first = next(within);
        if (!first || !std::holds_alternative<codec::ConnectPacket>(*first)) return std::nullopt;
        auto connect = std::get<codec::ConnectPacket>(std::move(*first));
        version_ = connect.protocol_level == 4 ? codec::ProtocolVersion::V311 : codec::ProtocolVersion::V5;
        return connect;
    }

    void send(const codec::Packet& packet) {
        std::vector<std::uint8_t> bytes;
        if (!codec::encode(packet, version_, bytes)) throw std::runtime_error("unencodable packet");
        send_bytes(bytes);
    }
    void send_bytes(const std::vector<std::uint8_t>& bytes) {
        boost::system::error_code ec;
        if (socket_) boost::asio::write(*socket_, boost::asio::buffer(bytes), ec);
    }

    // The next packet but PINGREQ (answered here); none when nothing whole
    // comes within the time or the client closed the connection (closed()
    // tells which).
    std::optional<codec::Packet> next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (socket_ && !closed_) {
            auto decoded = transport::packet_io::try_decode_packet(buffer_, version_, 268435456);
            if (!decoded) return std::nullopt;
            if (*decoded && std::holds_alternative<codec::PingreqPacket>(**decoded)) {
                send(codec::PingrespPacket{});  // the keep-alive is answered, not shown
                continue;
            }
            if (*decoded) return std::move(**decoded);
            std::size_t got = 0;
            boost::system::error_code error;
            socket_->async_read_some(boost::asio::buffer(chunk_), [&](boost::system::error_code ec, std::size_t n) {
                error = ec;
                got = n;
            });
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const bool in_time = run_for(std::max(left, std::chrono::milliseconds(0)), [&] { socket_->cancel(); });
            if (got > 0) buffer_.append({chunk_.data(), got});
            if (!in_time) return std::nullopt;
            if (error) closed_ = true;
        }
        return std::nullopt;
    }
    // Whether the client has closed the connection (seen by a read).
    bool closed() const { return closed_; }
    // True when the client closes the connection within the time, reading
    // and dropping what comes before.
    bool closes_within(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!closed_ && std::chrono::steady_clock::now() < deadline)
            (void)next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        return closed_;
    }

    // Ends the current connection from this side.
    void drop() {
        if (socket_) {
            boost::system::error_code ec;
            socket_->close(ec);
        }
        socket_.reset();
        closed_ = false;
    }

private:
    // Runs the context until its work is done (true) or the time is up;
    // then `cancel` ends what is still pending and its handler runs.
    template <typename Cancel>
    bool run_for(std::chrono::milliseconds within, Cancel cancel) {
        io_.restart();
        io_.run_for(within);
        if (io_.stopped()) return true;
        cancel();
        io_.restart();
        io_.run();
        return false;
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<boost::asio::ip::tcp::socket> socket_;
    transport::packet_io::ReadBuffer buffer_{4096};
    codec::ProtocolVersion version_ = codec::ProtocolVersion::V5;
    std::array<std::uint8_t, 4096> chunk_{};
    bool closed_ = false;
};

}  // namespace quenlo::client::testing
