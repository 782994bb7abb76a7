#include "transport/packet_io/packet_io.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "codec/test_hex.hpp"

namespace quenlo::transport::packet_io {
namespace {

namespace asio = boost::asio;
using codec::ProtocolVersion;
using codec::testing::hex_bytes;
using codec::testing::to_hex;

// A stream that delivers scripted chunks, one per read, then an ending: the
// peer's close (0 bytes) or an I/O error. It records what was written.
class ScriptedStream final : public ByteStream {
public:
    struct Script {
        std::deque<std::vector<std::uint8_t>> chunks;
        std::optional<MqttError> end_error;  // none: a clean end of stream
        std::vector<std::vector<std::uint8_t>> writes;
        int reads = 0;
        std::optional<MqttError> write_error;
        // At each read: the room offered and the block the buffer held meanwhile.
        const ReadBuffer* watched = nullptr;
        std::vector<std::pair<std::size_t, std::size_t>> rooms;
        // For reads that do not wait: chunks that have arrived, and whether
        // the ending has, once they are read.
        std::size_t arrived = 0;
        bool ended = false;
    };

    explicit ScriptedStream(Script& s) : s_(s) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        ++s_.reads;
        if (s_.watched) s_.rooms.emplace_back(into.size(), s_.watched->capacity());
        if (s_.chunks.empty()) {
            if (s_.end_error) co_return fail(*s_.end_error);
            co_return std::size_t{0};
        }
        auto& chunk = s_.chunks.front();
        const std::size_t n = std::min(chunk.size(), into.size());
        std::copy_n(chunk.begin(), n, into.begin());
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) s_.chunks.pop_front();
        co_return n;
    }
    asio::awaitable<Result<void>> write_all(ConstBufferList buffers) override {
        if (s_.write_error) co_return fail(*s_.write_error);
        std::vector<std::uint8_t> w;
        for (auto b : buffers) w.insert(w.end(), b.begin(), b.end());
        s_.writes.push_back(std::move(w));
        co_return Result<void>{};
    }
    void close() override {}
    std::string peer_address() const override { return "test"; }

    // Without waiting: only the chunks that have arrived (`arrived` of them) are read.
    bool waits_for_readiness() const override { return true; }
    Result<std::optional<std::size_t>> try_read_some(std::span<std::uint8_t> into) override {
        ++s_.reads;
        if (s_.watched) s_.rooms.emplace_back(into.size(), s_.watched->capacity());
        if (s_.chunks.empty()) {
            if (!s_.ended) return std::optional<std::size_t>{};
            if (s_.end_error) return fail(*s_.end_error);
            return std::optional<std::size_t>{0};
        }
        if (s_.arrived == 0) return std::optional<std::size_t>{};
        auto& chunk = s_.chunks.front();
        const std::size_t n = std::min(chunk.size(), into.size());
        std::copy_n(chunk.begin(), n, into.begin());
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) {
            s_.chunks.pop_front();
            --s_.arrived;
        }
        return std::optional<std::size_t>{n};
    }

private:
    Script& s_;
};

struct Harness {
    ScriptedStream::Script script;
    Transport transport{std::make_unique<ScriptedStream>(script), TransportKind::Tcp};
    ReadBuffer buffer;

    Result<codec::Packet> read(std::size_t max = 1024, ProtocolVersion v = ProtocolVersion::V5) {
        asio::io_context io;
        std::optional<Result<codec::Packet>> out;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { out = co_await read_packet(transport, buffer, v, max); },
            asio::detached);
        io.run();
        return std::move(*out);
    }
    Result<void> write(const codec::Packet& p, ProtocolVersion v) {
        asio::io_context io;
        std::optional<Result<void>> out;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { out = co_await write_packet(transport, p, v); }, asio::detached);
        io.run();
        return std::move(*out);
    }
};

TEST(ReadPacket, TwoPacketsInOneReadNeedOneRead) {
    Harness h;
    h.script.chunks = {hex_bytes("C0 00 30 06 00 01 61 00 68 69")};
    auto first = h.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::holds_alternative<codec::PingreqPacket>(*first));
    auto second = h.read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(std::get<codec::PublishPacket>(*second).payload.view(), "hi");
    EXPECT_EQ(h.script.reads, 1);
}

TEST(ReadPacket, OneByteAtATime) {
    Harness h;
    for (auto b : hex_bytes("30 06 00 01 61 00 68 69")) h.script.chunks.push_back({b});
    auto p = h.read();
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ(std::get<codec::PublishPacket>(*p).topic, "a");
    EXPECT_EQ(h.script.reads, 8);
}

TEST(ReadPacket, EndingsAndErrors) {
    struct Case {
        const char* name;
        std::vector<const char*> chunks;
        std::optional<MqttError> end_error;
        std::size_t max;
        const char* error;
        int reads;
    };
    const Case cases[] = {
        {"closed before any byte", {}, std::nullopt, 1024, "Client closed connection", 1},
        {"closed in the middle of a body", {"30 06 00 01"}, std::nullopt, 1024, "Client closed connection", 2},
        {"unfinished length of type 0 reads on", {"00 80"}, std::nullopt, 1024, "Client closed connection", 2},
        {"type 0", {"00 00"}, std::nullopt, 1024, "Invalid packet type: 0", 1},
        {"read failure", {"30"}, MqttError::io("Connection reset by peer"), 1024, "IO error: Connection reset by peer",
         2},
        {"oversize without reading the body", {"30 0B"}, std::nullopt, 10, "Packet too large: size 11 exceeds maximum 10",
         1},
        {"fifth length byte as soon as it arrives", {"30 FF FF", "FF FF FF"}, std::nullopt, 1u << 30,
         "Malformed packet: Invalid remaining length encoding", 2},
    };
    for (const auto& c : cases) {
        Harness h;
        for (auto hex : c.chunks) h.script.chunks.push_back(hex_bytes(hex));
        h.script.end_error = c.end_error;
        auto p = h.read(c.max);
        ASSERT_FALSE(p.has_value()) << c.name;
        EXPECT_EQ(p.error().to_string(), c.error) << c.name;
        EXPECT_EQ(h.script.reads, c.reads) << c.name;
    }
}

// A connection waiting with nothing buffered holds no block: it reads into the
// buffer's small idle area. What does not fit there still arrives whole.
TEST(ReadPacket, WaitsWithoutABlockWhileNothingIsBuffered) {
    const std::vector<std::uint8_t> big = [] {
        std::vector<std::uint8_t> p = hex_bytes("30 E8 07 00 01 61 00");  // 1000-byte body
        for (int i = 0; i < 996; ++i) p.push_back(static_cast<std::uint8_t>(i));
        return p;
    }();
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> chunks;
        std::size_t payload;
        std::uint8_t last;  // the payload's last byte
        std::vector<std::pair<std::size_t, std::size_t>> rooms;  // (room offered, block held)
    };
    constexpr std::size_t idle = ReadBuffer::kIdleRoom;
    const Case cases[] = {
        {"a small packet", {hex_bytes("30 06 00 01 61 00 68 69")}, 2, 'i', {{idle, 0}}},
        // The idle area fills, so the rest goes to a full-size block.
        {"a packet larger than the idle area", {big}, 996, 995 % 256, {{idle, 0}, {ReadBuffer::kDefaultBlockSize - idle, ReadBuffer::kDefaultBlockSize}}},
        // Part of a packet: the bytes move to a block of their own size, which
        // grows for the rest.
        {"a packet in two reads", {hex_bytes("30 06 00"), hex_bytes("01 61 00 68 69")}, 2, 'i', {{idle, 0}, {ReadBuffer::kDefaultBlockSize - 3, ReadBuffer::kDefaultBlockSize}}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.script.watched = &h.buffer;
        for (const auto& chunk : c.chunks) h.script.chunks.push_back(chunk);
        auto p = h.read(4096);
        ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().to_string();
        const auto& publish = std::get<codec::PublishPacket>(*p);
        EXPECT_EQ(publish.payload.size(), c.payload) << c.name;
        EXPECT_EQ(publish.payload[c.payload - 1], c.last) << c.name;
        EXPECT_EQ(h.script.rooms, c.rooms) << c.name;
        EXPECT_TRUE(h.buffer.empty()) << c.name;
    }
}

// Decoded payloads point into the read buffer and stay valid while later
// reads reuse it.
TEST(ReadPacket, KeptPublishesSurviveLaterReads) {
    Harness h;
    std::vector<codec::PublishPacket> kept;
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::uint8_t> p = hex_bytes("30 0C 00 01 61 00");
        for (int k = 0; k < 8; ++k) p.push_back(static_cast<std::uint8_t>(i + k));
        h.script.chunks.push_back(std::move(p));
    }
    for (int i = 0; i < 3000; ++i) {
        auto p = h.read();
        ASSERT_TRUE(p.has_value());
        kept.push_back(std::get<codec::PublishPacket>(std::move(*p)));
        if (kept.size() > 50 && i % 7) kept.erase(kept.begin());
    }
    for (const auto& p : kept) {
        ASSERT_EQ(p.payload.size(), 8u);
        for (int k = 1; k < 8; ++k) ASSERT_EQ(static_cast<std::uint8_t>(p.payload[k - 1] + 1), p.payload[k]);
    }
}

TEST(WritePacket, OneWriteInTheGivenFormOrNothing) {
    codec::ConnackPacket refused{false, codec::ReasonCode::NotAuthorized, {}};
    Harness h;
    ASSERT_TRUE(h.write(refused, ProtocolVersion::V311).has_value());
    ASSERT_TRUE(h.write(refused, ProtocolVersion::V5).has_value());
    codec::PublishPacket big;
    big.topic = "t";
    big.payload = codec::SharedBytes::copy_of(std::vector<std::uint8_t>(1000, 7));
    ASSERT_TRUE(h.write(big, ProtocolVersion::V5).has_value());
    ASSERT_EQ(h.script.writes.size(), 3u);
    EXPECT_EQ(to_hex(h.script.writes[0]), "20 02 00 05");
    EXPECT_EQ(to_hex(h.script.writes[1]), "20 03 00 87 00");
    EXPECT_EQ(h.script.writes[2].size(), 1u + 2 + 3 + 1 + 1000);

    codec::PublishPacket no_id;
    no_id.topic = "t";
    no_id.qos = codec::QoS::AtLeastOnce;
    auto r = h.write(no_id, ProtocolVersion::V5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(h.script.writes.size(), 3u);

    h.script.write_error = MqttError::io("Broken pipe");
    auto w = h.write(codec::PingrespPacket{}, ProtocolVersion::V5);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(), "IO error: Broken pipe");
}

TEST(WritePublish, GathersHeadAndSharedPayload) {
    Harness h;
    codec::PublishPacket p;
    p.topic = "a/b";
    p.qos = codec::QoS::AtLeastOnce;
    p.packet_id = 3;
    p.payload = codec::SharedBytes::copy_of(std::string_view("hi"));
    auto e = codec::EncodedPublish::encode(p, ProtocolVersion::V311);
    ASSERT_TRUE(e.has_value());
    asio::io_context io;
    std::optional<Result<void>> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await write_publish(h.transport, *e); },
                   asio::detached);
    io.run();
    ASSERT_TRUE(out && out->has_value());
    ASSERT_EQ(h.script.writes.size(), 1u);
    EXPECT_EQ(to_hex(h.script.writes[0]), "32 09 00 03 61 2F 62 00 03 68 69");
}

TEST(TryReadPacket, TakesWhatHasArrivedAndKeepsAPartialPacketForLater) {
    Harness h;
    // A PINGREQ and the start of a PUBLISH, the PUBLISH's rest, then the end.
    h.script.chunks = {hex_bytes("C0 00 30 06 00"), hex_bytes("01 61 00 68 69")};
    auto next = [&] { return try_read_packet(h.transport, h.buffer, ProtocolVersion::V5, 1024); };

    EXPECT_FALSE(next().value()) << "nothing has arrived";
    h.script.arrived = 1;
    auto ping = next();
    ASSERT_TRUE(ping && *ping);
    EXPECT_TRUE(std::holds_alternative<codec::PingreqPacket>(**ping));
    EXPECT_FALSE(next().value()) << "half a PUBLISH";
    h.script.arrived = 1;
    auto publish = next();
    ASSERT_TRUE(publish && *publish);
    EXPECT_EQ(std::get<codec::PublishPacket>(**publish).payload.view(), "hi");
    EXPECT_FALSE(next().value());

    h.script.ended = true;
    auto end = next();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().to_string(), "Client closed connection");
}

// An idle connection looks for input without a block: what a look finds gets
// a block of its own size, and a look that finds nothing lets the last one go.
TEST(TryReadPacket, LooksWithoutABlockWhileNothingIsBuffered) {
    Harness h;
    h.script.watched = &h.buffer;
    h.script.chunks = {hex_bytes("C0 00"), hex_bytes("30 06 00"), hex_bytes("01 61 00 68 69")};
    auto next = [&] { return try_read_packet(h.transport, h.buffer, ProtocolVersion::V5, 1024); };
    constexpr std::size_t idle = ReadBuffer::kIdleRoom;

    h.script.arrived = 1;
    ASSERT_TRUE(next().value()) << "the PINGREQ";
    EXPECT_EQ(h.buffer.capacity(), 2u) << "a block of the packet's size";
    EXPECT_FALSE(next().value());
    EXPECT_EQ(h.buffer.capacity(), 0u) << "let go while nothing is buffered";
    h.script.arrived = 1;
    EXPECT_FALSE(next().value()) << "half a PUBLISH";
    EXPECT_GT(h.buffer.capacity(), 0u) << "its bytes are kept";
    h.script.arrived = 1;
    ASSERT_TRUE(next().value()) << "the whole PUBLISH";
    // Three looks while nothing was buffered; then two for the PUBLISH's rest.
    ASSERT_EQ(h.script.rooms.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(h.script.rooms[i], std::make_pair(idle, std::size_t{0})) << i;
}

// While messages cut from the block are alive, a look with nothing buffered
// reads on into the block's tail instead of starting a block of its own; once
// they are gone it looks without a block again.
TEST(TryReadPacket, ReadsOnIntoABlockItsMessagesKeepAlive) {
    Harness h;
    h.script.watched = &h.buffer;
    std::vector<std::uint8_t> large = hex_bytes("30 83 02 00 01 61 00");  // 259 bytes after the header
    large.resize(3 + 259, 0x78);                                            // fills the idle room
    h.script.chunks = {large, hex_bytes("30 06 00 01 61 00 68 69"), hex_bytes("C0 00")};
    auto next = [&] { return try_read_packet(h.transport, h.buffer, ProtocolVersion::V5, 1024); };
    constexpr std::size_t block = ReadBuffer::kDefaultBlockSize;

    h.script.arrived = 1;
    auto first = next().value();
    ASSERT_TRUE(first);
    auto kept = std::get<codec::PublishPacket>(std::move(*first));
    ASSERT_EQ(h.buffer.capacity(), block);
    h.script.arrived = 1;
    auto second = next().value();
    ASSERT_TRUE(second);
    auto small = std::get<codec::PublishPacket>(std::move(*second));
    EXPECT_EQ(h.script.rooms.back(), std::make_pair(block - large.size(), block)) << "the tail of the kept block";
    EXPECT_TRUE(small.payload.shares_block_with(kept.payload));
    EXPECT_EQ(small.payload.view(), "hi");

    kept = {};
    small = {};
    h.script.arrived = 1;
    ASSERT_TRUE(next().value()) << "the PINGREQ";
    EXPECT_EQ(h.script.rooms.back(), std::make_pair(ReadBuffer::kIdleRoom, std::size_t{0})) << "the idle room";
    EXPECT_EQ(h.buffer.capacity(), 2u);
}

// A read that got less than its room took all the stream had: the read that
// would only find it empty is saved, once; a read that filled its room is not
// taken for the end of what has arrived.
TEST(TryReadPacket, AShortReadSavesTheReadThatWouldFindNothing) {
    Harness h;
    // Two PINGREQs in one short read, then a PUBLISH larger than the idle room.
    std::vector<std::uint8_t> large = hex_bytes("30 83 02 00 01 61 00");  // 259 bytes after the header
    large.resize(3 + 259, 0x78);                                            // a payload of 255
    h.script.chunks = {hex_bytes("C0 00 C0 00"), large};
    bool drained = false;
    auto next = [&] { return try_read_packet(h.transport, h.buffer, ProtocolVersion::V5, 1024, &drained); };

    h.script.arrived = 1;
    ASSERT_TRUE(next().value()) << "the first PINGREQ";
    EXPECT_TRUE(drained) << "4 bytes in a room of " << ReadBuffer::kIdleRoom;
    ASSERT_TRUE(next().value()) << "the second, from the buffer";
    EXPECT_EQ(h.script.reads, 1);
    EXPECT_FALSE(next().value()) << "would wait";
    EXPECT_EQ(h.script.reads, 1) << "no read that could only find the stream empty";
    EXPECT_FALSE(drained) << "saved once";
    EXPECT_FALSE(next().value());
    EXPECT_EQ(h.script.reads, 2) << "the next look reads";

    h.script.arrived = 1;
    auto publish = next();
    ASSERT_TRUE(publish && *publish) << "the PUBLISH, over a read that filled the idle room";
    EXPECT_EQ(std::get<codec::PublishPacket>(**publish).payload.size(), 255u);
    EXPECT_EQ(h.script.reads, 4) << "a read that filled its room is followed by another";
    EXPECT_TRUE(drained) << "the PUBLISH's last bytes came in a short read";
}

TEST(TryReadPacket, ReadFailureAndOversizeEndTheStream) {
    Harness failing;
    failing.script.ended = true;
    failing.script.end_error = MqttError::io("Connection reset by peer");
    auto e = try_read_packet(failing.transport, failing.buffer, ProtocolVersion::V5, 1024);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "IO error: Connection reset by peer");

    Harness oversize;
    oversize.script.chunks = {hex_bytes("30 0B")};
    oversize.script.arrived = 1;
    auto o = try_read_packet(oversize.transport, oversize.buffer, ProtocolVersion::V5, 10);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().to_string(), "Packet too large: size 11 exceeds maximum 10");
}

}  // namespace
}  // namespace quenlo::transport::packet_io
