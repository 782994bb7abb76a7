#include "broker/client_handler/channel_outbox.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::client_handler {
namespace {

router::OutgoingMessage message(const char* topic) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    return router::OutgoingMessage::from_publish(p, codec::ProtocolVersion::V5);
}

TEST(ChannelOutbox, ReportsFullAndClosedAndKeepsTheUnsentMessage) {
    auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(1);
    ChannelOutbox outbox(tx, std::make_shared<ConnectionSignals>());
    auto first = message("first");
    auto second = message("second");
    EXPECT_EQ(outbox.try_send(first), router::SendResult::Sent);
    EXPECT_EQ(outbox.try_send(second), router::SendResult::Full);
    ASSERT_TRUE(second.body) << "a refused message stays with the caller";
    EXPECT_EQ(second.body->topic, "second");
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body->topic, "first");
    rx.close();
    EXPECT_EQ(outbox.try_send(second), router::SendResult::Closed);
    EXPECT_TRUE(second.body);
}

}  // namespace
}  // namespace quenlo::broker::client_handler
