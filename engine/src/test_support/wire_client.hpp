/*
 * Builds MQTT packets with plain defaults and exchanges them with a broker over one TCP
 * connection, in the calling thread. Sending encodes a whole packet and writes it; receiving reads
 * the first byte, the length and the body, then decodes them. Both use the protocol version kept
 * in the client, so connect() sets it before anything is sent. A lost connection is remembered in
 * one flag that ends later receives at once, while bytes that make no valid packet raise an
 * exception.
 */
#pragma once
// Tests only: an MQTT 5.0 or 3.1.1 client on a blocking loopback socket that
// sends exactly the packets it is given and answers nothing by itself: the
// test plays the client's half of every exchange (its acknowledgements, its
// packet identifiers), packet by packet. Against a broker in the test's
// process or the real program alike.
//
//   WireClient c(port);
//   auto ack = c.connect(wire::connect_packet("c1", /*clean*/ false, 300));
//   c.send(wire::subscribe_packet(1, "t/#", codec::QoS::ExactlyOnce));
//   auto publish = c.expect_a<codec::PublishPacket>();
//   c.send(codec::PubrecPacket{*publish.packet_id});

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "codec/decode.hpp"
#include "codec/encode.hpp"
#include "codec/packet.hpp"

namespace quenlo::test_support {

namespace wire {

inline codec::ConnectPacket connect_packet(std::string client_id, bool clean_start,
                                           std::optional<std::uint32_t> session_expiry = std::nullopt,
                                           codec::ProtocolVersion version = codec::ProtocolVersion::V5) {
    codec::ConnectPacket c;
    c.protocol_level = codec::version_level(version);
    c.client_id = std::move(client_id);
    c.clean_start = clean_start;
    // In seconds. Nothing here sends pings, so the interval is long enough that a quiet test is
    // not cut off for silence.
    c.keep_alive = 600;
    // With no expiry given the property is left out, which in MQTT 5 ends the session together
    // with the connection.
    if (session_expiry) (void)c.properties.add_integer(codec::PropertyId::SessionExpiryInterval, *session_expiry);
    return c;
}

inline codec::SubscribePacket subscribe_packet(std::uint16_t packet_id, std::string filter, codec::QoS qos) {
    codec::SubscribePacket s;
    s.packet_id = packet_id;
    codec::TopicSubscription t;
    t.filter = std::move(filter);
    t.options.qos = qos;
    s.subscriptions.push_back(std::move(t));
    return s;
}

// The packet identifier goes in as given: MQTT requires one for QoS 1 and 2, and allows none for
// QoS 0.
inline codec::PublishPacket publish_packet(std::string topic, std::string payload, codec::QoS qos,
                                           std::optional<std::uint16_t> packet_id = std::nullopt) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(std::move(topic));
    p.payload = codec::SharedBytes::copy_of(std::string_view(payload));
    p.qos = qos;
    p.packet_id = packet_id;
    return p;
}

inline std::string payload_of(const codec::PublishPacket& p) { return std::string(p.payload.view()); }

}  // namespace wire

class WireClient {
public:
    explicit WireClient(std::uint16_t port, codec::ProtocolVersion version = codec::ProtocolVersion::V5)
        : socket_(io_), version_(version) {
        socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        // Small packets go out at once instead of being held back to be joined with later ones.
        socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    }

    // Sends CONNECT and returns the CONNACK (an exception when none comes).
    codec::ConnackPacket connect(const codec::ConnectPacket& connect,
                                 std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        // Set before sending, because send() encodes and receive() decodes by it. It replaces the
        // constructor's version; a level other than 5 counts as 3.1.1.
        version_ = connect.protocol_level == 5 ? codec::ProtocolVersion::V5 : codec::ProtocolVersion::V311;
        send(connect);
        return expect_a<codec::ConnackPacket>(wait);
    }

    // A packet that cannot be encoded throws, but a failed write only marks the connection closed,
    // so a test sees it through closed() or the next receive.
    void send(const codec::Packet& packet) {
        std::vector<std::uint8_t> bytes;
        if (auto r = codec::encode(packet, version_, bytes); !r) throw std::runtime_error(r.error().to_string());
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
        if (ec) closed_ = true;
    }

    // The next packet, or none when nothing came within `wait` or the broker
    // closed the connection (closed() then says so).
    std::optional<codec::Packet> receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        if (closed_) return std::nullopt;
        std::uint8_t first = 0;
        // `wait` limits only the arrival of the first byte. Each length byte and the body then
        // have 5 s of their own, so the call can last longer than `wait`.
        if (!read_within(&first, 1, wait)) return std::nullopt;
        std::uint32_t remaining = 0;
        // The length comes in groups of seven bits, lowest first, and the high bit says another
        // byte follows. Bytes 0xC1 0x02 give 65 + (2 << 7) = 321.
        for (int shift = 0;; shift += 7) {
            std::uint8_t b = 0;
            if (!read_within(&b, 1, std::chrono::seconds(5))) return std::nullopt;
            remaining |= static_cast<std::uint32_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
            // A fourth byte (shift 21) that still announces another breaks MQTT's limit of four
            // length bytes.
            if (shift >= 21) throw std::runtime_error("malformed remaining length");
        }
        std::vector<std::uint8_t> body(remaining);
        if (remaining > 0 && !read_within(body.data(), remaining, std::chrono::seconds(5))) return std::nullopt;
        auto packet = codec::decode_packet_body(first, codec::SharedBytes::copy_of(body), version_);
        if (!packet) throw std::runtime_error("undecodable packet: " + packet.error().to_string());
        return std::move(*packet);
    }

    codec::Packet expect(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        auto p = receive(wait);
        if (!p) throw std::runtime_error(closed_ ? "connection closed" : "no packet within the wait");
        return std::move(*p);
    }
    template <typename T>
    T expect_a(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        auto p = expect(wait);
        // A packet of another type has already been taken off the stream, so it is lost to later
        // calls and shows only in the exception's text.
        if (!std::holds_alternative<T>(p)) throw std::runtime_error("unexpected packet: " + codec::to_string(p));
        return std::get<T>(std::move(p));
    }

    // True once the broker has closed the connection (packets before it are skipped).
    bool closes_within(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!closed_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Time left is cut to whole milliseconds, so with less than one left it gives up
            // without another read.
            if (left.count() <= 0) return false;
            (void)receive(left);
        }
        return true;
    }
    bool closed() const { return closed_; }
    // After this closed() is true although the broker did not end the connection, and receive()
    // returns none without touching the socket.
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        closed_ = true;
    }

private:
    // Fills exactly `n` bytes, however many reads that takes, under one deadline for them all.
    // False means that time ran out before the first byte, or that the connection ended, which
    // also sets closed_.
    bool read_within(std::uint8_t* out, std::size_t n, std::chrono::milliseconds wait) {
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (got < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Zero still polls once, so a wait of 0 picks up bytes that have already arrived.
            if (left.count() < 0) {
                // The bytes read so far are gone from the stream, so the next read would start in
                // the middle of a packet.
                if (got > 0) throw std::runtime_error("a packet stopped halfway");
                return false;
            }
            pollfd p{socket_.native_handle(), POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check. A hang-up counts
            // as ready, and the read below then reports it.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            boost::system::error_code ec;
            const std::size_t r = socket_.read_some(boost::asio::buffer(out + got, n - got), ec);
            if (ec) {
                closed_ = true;
                return false;
            }
            got += r;
        }
        return true;
    }

    // Declared before the socket, which is built on it and must be destroyed first. It is never
    // run, as the socket calls here all block.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    codec::ProtocolVersion version_;
    bool closed_ = false;
};

}  // namespace quenlo::test_support
