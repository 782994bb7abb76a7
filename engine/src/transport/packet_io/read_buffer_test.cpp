#include "transport/packet_io/read_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenlo::transport::packet_io {
namespace {

// What a packet split off the buffer keeps alive: the block it was read into,
// unless that block grew for a much larger packet.
TEST(ReadBuffer, ASmallPacketLeavesABlockGrownForALargeOne) {
    ReadBuffer buf(1024);
    const std::vector<std::uint8_t> large(64 * 1024, 'L');
    const std::vector<std::uint8_t> small(100, 's');
    buf.append(large);
    buf.append(small);
    buf.append(small);
    ASSERT_GT(buf.capacity(), 1024u);
    const codec::SharedBytes big = buf.split_front(large.size());
    const codec::SharedBytes first = buf.split_front(small.size());
    const codec::SharedBytes second = buf.split_front(small.size());
    EXPECT_EQ(first.view(), std::string(100, 's'));
    EXPECT_FALSE(first.shares_block_with(big)) << "a copy of its own";
    EXPECT_FALSE(first.shares_block_with(second));

    // In a block of the standard size packets share it, however small.
    ReadBuffer standard(1024);
    standard.append(small);
    standard.append(small);
    const codec::SharedBytes a = standard.split_front(small.size());
    const codec::SharedBytes b = standard.split_front(small.size());
    EXPECT_TRUE(a.shares_block_with(b));
    EXPECT_EQ(b.view(), std::string(100, 's'));
}

}  // namespace
}  // namespace quenlo::transport::packet_io
