/*
 * Checks the writer's order on the wire, its size limit, its counters and its behaviour on failed
 * and partial writes. Most tests append packets to the writer in a Fixture, flush into one end of
 * an in-memory stream pair and decode what arrives at the other end. Partial writes use
 * ShortStream instead, which records raw bytes and accepts a set number per try, so that the
 * result can be compared byte for byte with separately encoded packets.
 */
#include "broker/client_handler/wire_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "broker/stats/broker_stats.hpp"
#include "codec/decode.hpp"
#include "test_support/run_bounded.hpp"
#include "transport/memory_stream.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;
using codec::ProtocolVersion;

// An id of 0 leaves the packet's default QoS and sets no packet id; any other id makes it QoS 1,
// which needs one.
codec::PublishPacket publish(std::size_t payload_size, std::uint16_t id = 0) {
    codec::PublishPacket p;
    p.topic = "t/x";
    p.payload = codec::SharedBytes::copy_of(std::string(payload_size, 'p'));
    if (id != 0) {
        p.qos = codec::QoS::AtLeastOnce;
        p.packet_id = id;
    }
    return p;
}

// Runs the writer against an in-memory stream and reads back what the client got.
struct Fixture {
    asio::io_context io;
    std::unique_ptr<transport::Transport> broker;
    std::unique_ptr<transport::Transport> client;
    std::shared_ptr<stats::BrokerStats> stats = stats::BrokerStats::create();
    // Holds a plain pointer into stats, so stats must be declared before it: it is then created
    // first and destroyed last.
    WireWriter writer{stats.get()};

    Fixture() {
        auto [b, c] = transport::make_memory_stream_pair();
        broker = std::make_unique<transport::Transport>(std::move(b), transport::TransportKind::Tcp);
        client = std::make_unique<transport::Transport>(std::move(c), transport::TransportKind::Tcp);
    }

    template <typename T>
    T run(asio::awaitable<T> a) {
        return test_support::run_bounded(io, std::move(a));
    }

    // Reads until count packets have arrived or a read fails. The result can therefore be shorter
    // than asked for, and callers check its size before indexing.
    std::vector<codec::Packet> received(std::size_t count) {
        // The fixture and the count are passed as parameters, which the coroutine frame keeps;
        // captures would live only as long as the lambda object.
        return run([](Fixture* self, std::size_t n) -> asio::awaitable<std::vector<codec::Packet>> {
            transport::packet_io::ReadBuffer buf;
            std::vector<codec::Packet> out;
            while (out.size() < n) {
                auto p = co_await transport::packet_io::read_packet(*self->client, buf, ProtocolVersion::V5, 1 << 28);
                if (!p) break;
                out.push_back(std::move(*p));
            }
            co_return out;
        }(this, count));
    }
};

// Mixes control packets with one PUBLISH below kCopyLimit and one above it, so copied and
// referenced payloads share a single gather write.
TEST(WireWriterTest, OnePassGoesOutInOrderAndCountsOnlyWrittenPublishes) {
    Fixture f;
    ASSERT_TRUE(f.writer.append(codec::PubackPacket{1}));
    ASSERT_EQ(*f.writer.append_publish(publish(10), std::nullopt), WireWriter::PublishOutcome::Buffered);
    // A large payload is referenced, not copied, and lands between its neighbours.
    ASSERT_EQ(*f.writer.append_publish(publish(100'000, 5), std::nullopt), WireWriter::PublishOutcome::Buffered);
    ASSERT_TRUE(f.writer.append(codec::PingrespPacket{}));
    EXPECT_EQ(f.stats->messages_sent.load(), 0u) << "nothing counted before the write";
    ASSERT_TRUE(f.run(f.writer.flush(*f.broker)));
    EXPECT_TRUE(f.writer.empty());
    // Two of the four packets are PUBLISH; the PUBACK and the PINGRESP are not counted.
    EXPECT_EQ(f.stats->messages_sent.load(), 2u);
    EXPECT_EQ(f.stats->publish_sent.load(), 2u);
    // 10 + 100000 payload bytes, without the heads.
    EXPECT_EQ(f.stats->bytes_sent.load(), 100'010u);

    auto got = f.received(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<codec::PubackPacket>(got[0]));
    EXPECT_EQ(std::get<codec::PublishPacket>(got[1]).payload.size(), 10u);
    // Only payloads are compared, so the expected packet needs no id.
    EXPECT_EQ(std::get<codec::PublishPacket>(got[2]).payload, publish(100'000).payload);
    EXPECT_EQ(std::get<codec::PublishPacket>(got[2]).packet_id, 5);
    EXPECT_TRUE(std::holds_alternative<codec::PingrespPacket>(got[3]));
}

TEST(WireWriterTest, MaximumPacketSizeIsInclusive) {
    Fixture f;
    // The limit applies to the whole encoded packet, so the test asks the writer for that size
    // instead of using the payload's 50 bytes.
    const auto size = *f.writer.publish_size(publish(50));
    EXPECT_EQ(*f.writer.append_publish(publish(50), static_cast<std::uint32_t>(size - 1)),
              WireWriter::PublishOutcome::TooLarge);
    // A refused PUBLISH must not leave a head behind, which would corrupt the stream for the
    // packets after it.
    EXPECT_TRUE(f.writer.empty());
    EXPECT_EQ(*f.writer.append_publish(publish(50), static_cast<std::uint32_t>(size)),
              WireWriter::PublishOutcome::Buffered);
}

TEST(WireWriterTest, FailedWriteDropsTheBufferAndCountsNothing) {
    Fixture f;
    ASSERT_TRUE(f.writer.append_publish(publish(10), std::nullopt));
    // With the peer closed before the flush, the write fails and the PUBLISH must not be counted.
    f.client->close();
    EXPECT_FALSE(f.run(f.writer.flush(*f.broker)));
    EXPECT_TRUE(f.writer.empty());
    EXPECT_EQ(f.stats->messages_sent.load(), 0u);
}

// A stream whose socket takes only so much at once, as a full send buffer does.
class ShortStream final : public transport::ByteStream {
public:
    // Keeps a reference to the caller's vector, which must outlive the stream.
    explicit ShortStream(std::vector<std::uint8_t>& wire) : wire_(wire) {}
    std::size_t takes = 0;  // bytes the next try_write_some takes

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
    // Ignores takes and accepts everything, so a flush() after a partial flush_now() can finish.
    asio::awaitable<Result<void>> write_all(transport::ConstBufferList buffers) override {
        for (const auto& b : buffers) wire_.insert(wire_.end(), b.begin(), b.end());
        co_return Result<void>{};
    }
    // The limit covers the whole list, not each buffer: once taken reaches takes, n is 0 for the
    // remaining buffers. takes itself is not used up, so another call would accept as much again.
    Result<std::size_t> try_write_some(transport::ConstBufferList buffers) override {
        std::size_t taken = 0;
        for (const auto& b : buffers) {
            const std::size_t n = std::min(b.size(), takes - taken);
            wire_.insert(wire_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
            taken += n;
        }
        return taken;
    }
    void close() override {}
    std::string peer_address() const override { return {}; }

private:
    std::vector<std::uint8_t>& wire_;
};

TEST(WireWriterTest, WhatTheSocketDidNotTakeAtOnceFollowsInOrder) {
    // Cut inside a small packet, inside the referenced payload, and nowhere (a full socket).
    for (std::size_t takes : {std::size_t{3}, std::size_t{5000}, std::size_t{0}}) {
        SCOPED_TRACE(takes);
        Fixture f;
        std::vector<std::uint8_t> wire;
        auto stream = std::make_unique<ShortStream>(wire);
        // Taken before the stream moves into the transport, so that takes can still be set
        // afterwards.
        ShortStream& socket = *stream;
        transport::Transport broker(std::move(stream), transport::TransportKind::Tcp);
        socket.takes = takes;

        ASSERT_TRUE(f.writer.append(codec::PubackPacket{1}));
        ASSERT_TRUE(f.writer.append_publish(publish(100'000, 5), std::nullopt));
        // Each value of takes is far below the 100000-byte payload, so this write must stay
        // partial.
        auto all = f.writer.flush_now(broker);
        ASSERT_TRUE(all);
        EXPECT_FALSE(*all);
        // The bytes accepted so far are on the wire already; the next flush must start right after
        // them, neither repeating nor skipping any.
        EXPECT_EQ(wire.size(), takes);
        EXPECT_EQ(f.stats->messages_sent.load(), 0u) << "counted once all of it is written";
        // Appended meanwhile: behind the rest.
        ASSERT_TRUE(f.writer.append(codec::PingrespPacket{}));
        // The gather list is rebuilt here with the PINGRESP at its end, and the first takes bytes
        // are skipped.
        ASSERT_TRUE(f.run(f.writer.flush(broker)));
        EXPECT_TRUE(f.writer.empty());
        // The PUBLISH went out over two writes but counts once.
        EXPECT_EQ(f.stats->messages_sent.load(), 1u);

        // Encoded packet by packet without the writer, as an independent reference for the order
        // and the cut.
        std::vector<std::uint8_t> expected;
        ASSERT_TRUE(codec::encode(codec::PubackPacket{1}, ProtocolVersion::V5, expected));
        ASSERT_TRUE(codec::encode(publish(100'000, 5), ProtocolVersion::V5, expected));
        ASSERT_TRUE(codec::encode(codec::PingrespPacket{}, ProtocolVersion::V5, expected));
        EXPECT_TRUE(wire == expected);
    }
}

TEST(WireWriterTest, WriteTakenWholeAtOnceCountsAndEmpties) {
    Fixture f;
    ASSERT_TRUE(f.writer.append_publish(publish(10), std::nullopt));
    // flush_now() is no coroutine, so it is called directly. The memory stream accepts this small
    // packet whole, which must leave the writer as a successful flush() does.
    auto all = f.writer.flush_now(*f.broker);
    ASSERT_TRUE(all);
    EXPECT_TRUE(*all);
    EXPECT_TRUE(f.writer.empty());
    EXPECT_EQ(f.stats->messages_sent.load(), 1u);
    auto got = f.received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<codec::PublishPacket>(got[0]).payload.size(), 10u);
}

}  // namespace
}  // namespace quenlo::broker::client_handler
