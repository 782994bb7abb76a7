/*
 * These tests pin the weight of each kind of packet, the point at which the queue counts as full,
 * and the order and accounting of packets going in and out. Expected sizes are built from the slot
 * size of the platform, so they hold whatever a Result takes in memory.
 */
#include "broker/client_handler/publish/read_ahead.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quenlo::broker::client_handler::publish {
namespace {

// The topic is one byte and there are no properties, so the result weighs kSlot + 1 + payload.
Result<codec::Packet> publish_of(std::size_t payload) {
    codec::PublishPacket p;
    p.topic = codec::SharedString("t");
    p.qos = codec::QoS::AtLeastOnce;
    p.packet_id = 1;
    p.payload = codec::SharedBytes::copy_of(std::string(payload, 'x'));
    return codec::Packet(std::move(p));
}

constexpr std::size_t kSlot = sizeof(Result<codec::Packet>);

TEST(ReadAhead, WhatAPacketWeighs) {
    codec::PublishPacket with_property;
    with_property.topic = codec::SharedString("t");
    with_property.payload = codec::SharedBytes::copy_of(std::string(100, 'x'));
    ASSERT_TRUE(with_property.properties.add_integer(codec::PropertyId::MessageExpiryInterval, 60));
    struct Case {
        const char* name;
        Result<codec::Packet> item;
        std::size_t bytes;
    };
    // The encoded sums read in wire order. PUBLISH with properties: fixed header 2, topic length
    // 2, topic 1, property length 1, expiry property 5, payload 100. SUBSCRIBE: fixed header 2,
    // packet identifier 2, property length 1, filter length 2, "a/b" 3, options 1.
    const Case cases[] = {
        {"PUBLISH: topic and payload", publish_of(65536), kSlot + 1 + 65536},
        {"PUBLISH with properties: encoded", codec::Packet(with_property), kSlot + 2 + 2 + 1 + 1 + 5 + 100},
        {"PUBACK: its slot", codec::Packet(codec::PubackPacket{7}), kSlot},
        {"PINGREQ: its slot", codec::Packet(codec::PingreqPacket{}), kSlot},
        {"SUBSCRIBE: encoded", codec::Packet(codec::SubscribePacket{1, {{"a/b", {}}}, {}}), kSlot + 2 + 2 + 1 + 2 + 3 + 1},
        {"a read error: its slot", fail(MqttError(ErrorKind::ClientClosed)), kSlot},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadAhead::bytes(c.item), c.bytes) << c.name;
}

// Large messages fill the bound by bytes long before by count; small ones by count.
TEST(ReadAhead, FullByBytesOrByPackets) {
    struct Case {
        const char* name;
        std::size_t payload;
        std::size_t full_after;  // packets
    };
    // The first count is a division rounded up, as the push that reaches the bound still goes in.
    // The second needs a slot of at most 239 bytes: 1023 packets of 256 bytes make 261 888, still
    // below 262 144, so the count decides.
    const Case cases[] = {
        {"16 KiB messages", 16 * 1024, (ReadAhead::kMaxBytes + kSlot + 16 * 1024) / (kSlot + 1 + 16 * 1024)},
        {"16 B messages", 16, ReadAhead::kMaxPackets},
        {"one message above the bound", ReadAhead::kMaxBytes * 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadAhead held;
        std::size_t pushed = 0;
        while (!held.full()) {
            EXPECT_GT(held.room(), 0u);
            held.push(publish_of(c.payload));
            ++pushed;
        }
        EXPECT_EQ(pushed, c.full_after);
        EXPECT_EQ(held.size(), pushed);
        // The last push starts below the bound, so the excess is less than one packet.
        EXPECT_LE(held.held_bytes(), ReadAhead::kMaxBytes + ReadAhead::bytes(publish_of(c.payload)));
    }
}

TEST(ReadAhead, PacketsComeOutInOrderAndTheBrokersTotalsFollow) {
    std::atomic<std::uint64_t> now{0}, peak{0};
    {
        // The inner scope ends held before the counters, which its destructor still writes to.
        ReadAhead held;
        held.set_totals({&now, &peak});
        for (std::size_t i = 1; i <= 5; ++i) held.push(publish_of(i * 100));
        const std::uint64_t all = now.load();
        EXPECT_EQ(all, 5 * (kSlot + 1) + 1500);
        EXPECT_EQ(peak.load(), all);
        for (std::size_t i = 1; i <= 3; ++i) {
            auto item = held.pop();
            ASSERT_TRUE(item);
            EXPECT_EQ(std::get<codec::PublishPacket>(*item).payload.size(), i * 100);
        }
        // The 400 and 500 byte payloads remain; the third pop has also erased the handled slots,
        // so the next push and pop run on the shortened vector.
        EXPECT_EQ(now.load(), 2 * (kSlot + 1) + 900);
        EXPECT_EQ(peak.load(), all) << "the peak stays";
        held.push(publish_of(10));
        EXPECT_EQ(std::get<codec::PublishPacket>(*held.pop()).payload.size(), 400u);
    }
    EXPECT_EQ(now.load(), 0u) << "a connection that ends with packets held counts them out";
}

}  // namespace
}  // namespace quenlo::broker::client_handler::publish
