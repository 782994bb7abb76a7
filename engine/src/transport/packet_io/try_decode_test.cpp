#include "transport/packet_io/try_decode.hpp"

#include <gtest/gtest.h>

#include "codec/test_hex.hpp"

namespace quenlo::transport::packet_io {
namespace {

using codec::testing::hex_bytes;
using codec::ProtocolVersion;

// The framing rules in their order: what a buffer holding these bytes gives,
// and how many bytes the attempt leaves behind.
TEST(TryDecodePacket, FramingTable) {
    struct Case {
        const char* name;
        const char* hex;
        std::size_t max;
        const char* outcome;  // "incomplete", a packet type name, or an error text
        std::size_t left;
    };
    const Case cases[] = {
        {"empty", "", 100, "incomplete", 0},
        {"one byte", "30", 100, "incomplete", 1},
        {"type 0", "00 00", 100, "Invalid packet type: 0", 2},
        {"type 0 with unfinished length reads on", "00 80", 100, "incomplete", 2},
        {"four length bytes, all continued", "30 FF FF FF FF", 1u << 30, "incomplete", 5},
        {"fifth length byte continued", "30 FF FF FF FF FF", 1u << 30, "Malformed packet: Invalid remaining length encoding", 6},
        {"fifth length byte ends the length", "30 FF FF FF FF 7F", 1u << 30, "Malformed packet: Variable integer overflow", 6},
        {"largest length, header only", "30 FF FF FF 7F", 1u << 30, "incomplete", 5},
        {"length equal to the maximum", "30 05 00 01 61 00 69", 5, "PUBLISH", 0},
        {"length one above the maximum", "30 06 00 01 61 68 69 21", 5, "Packet too large: size 6 exceeds maximum 5", 8},
        {"oversize refused before the body arrives", "30 7F", 10, "Packet too large: size 127 exceeds maximum 10", 2},
        {"body not complete", "30 05 00 01 61 68", 100, "incomplete", 6},
        {"two packets: the first leaves the second", "C0 00 D0 00", 100, "PINGREQ", 2},
        {"body error consumes the packet", "C0 01 00 D0 00", 100, "Malformed packet: Trailing bytes in PINGREQ", 2},
    };
    for (const auto& c : cases) {
        ReadBuffer buf(64);
        buf.append(hex_bytes(c.hex));
        auto r = try_decode_packet(buf, ProtocolVersion::V5, c.max);
        std::string outcome;
        if (!r) outcome = r.error().to_string();
        else if (!*r) outcome = "incomplete";
        else outcome = std::string(codec::packet_type_name(codec::packet_type(**r)));
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(buf.size(), c.left) << c.name;
    }
}

// Slices handed out stay intact while the buffer is refilled and reused.
TEST(ReadBuffer, HandedOutSlicesSurviveRefills) {
    ReadBuffer buf(32);
    std::vector<codec::SharedBytes> kept;
    std::uint8_t next = 0;
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + (round * 7) % 23;
        std::vector<std::uint8_t> chunk(n);
        for (auto& b : chunk) b = next++;
        buf.append(chunk);
        if (round % 3 == 2) {
            kept.push_back(buf.split_front(buf.size()));
            if (kept.size() > 4) kept.erase(kept.begin());  // release some, so blocks get reused
        }
    }
    // Every kept slice still holds the consecutive byte values it was cut with.
    for (const auto& k : kept) {
        for (std::size_t i = 1; i < k.size(); ++i) {
            ASSERT_EQ(static_cast<std::uint8_t>(k[i - 1] + 1), k[i]);
        }
    }
}

TEST(ReadBuffer, ReusesItsBlockWhenNoSliceIsAlive) {
    ReadBuffer buf(16);
    buf.append(hex_bytes("01 02 03 04 05 06 07 08 09 0A"));
    const std::uint8_t* first_block = buf.data().data();
    buf.consume(8);
    auto room = buf.prepare(12);  // only fits by moving the 2 held bytes to the front
    EXPECT_EQ(buf.data().data(), first_block);
    EXPECT_GE(room.size(), 12u);
    EXPECT_EQ(buf.data()[0], 0x09);

    auto slice = buf.split_front(2);
    buf.append(hex_bytes("AA"));
    buf.prepare(15);  // a slice pins the block: a new one is taken
    EXPECT_NE(buf.data().data(), first_block);
    EXPECT_EQ(slice[0], 0x09);
    EXPECT_EQ(buf.data()[0], 0xAA);
}

}  // namespace
}  // namespace quenlo::transport::packet_io
