/*
 * Checks that a PUBLISH turned into a queued, in-flight or retained record, and back, keeps what
 * it should and counts its expiry down. Most cases start from one packet with all the kept
 * properties and a fixed time, so results can be compared exactly. Some records also pass through
 * their JSON form, where the in-memory deadline is lost and has to come from stored seconds. The
 * last cases cover session expiry, removal of subscriptions and the rounding of stored times.
 */
#include <gtest/gtest.h>

#include "broker/storage/client_session.hpp"
#include "broker/storage/inflight_message.hpp"
#include "broker/storage/queued_message.hpp"
#include "broker/storage/record_reader.hpp"
#include "broker/storage/record_writer.hpp"
#include "broker/storage/retained_message.hpp"
#include "codec/packet.hpp"

namespace quenlo::broker::storage {
namespace {

using namespace std::chrono_literals;
using codec::PropertyId;

// The quarter second sets the two clocks apart: stored seconds read 1700000000, while deadlines
// held in memory keep the .25.
const SystemTime kT = SystemTime(1'700'000'000s) + 250ms;

// The two user properties share a name and stand on either side of another property, so a
// conversion that merged or reordered them would show.
codec::PublishPacket publish_with(std::optional<std::uint32_t> expiry) {
    codec::PublishPacket p;
    p.topic = "sensors/t1";
    p.payload = codec::SharedBytes::copy_of(std::string_view("hi"));
    p.qos = QoS::ExactlyOnce;
    p.retain = true;
    p.packet_id = 12;
    if (expiry) {
        EXPECT_TRUE(p.properties.add_integer(PropertyId::MessageExpiryInterval, *expiry));
    }
    p.properties.add_user_property("a", "1");
    EXPECT_TRUE(p.properties.add_string(PropertyId::ContentType, "text/plain"));
    p.properties.add_user_property("a", "2");
    EXPECT_TRUE(p.properties.add_string(PropertyId::ResponseTopic, "reply"));
    EXPECT_TRUE(p.properties.add_binary(PropertyId::CorrelationData, codec::SharedBytes::copy_of(std::string_view("c"))));
    EXPECT_TRUE(p.properties.add_integer(PropertyId::PayloadFormatIndicator, 1));
    EXPECT_TRUE(p.properties.add_integer(PropertyId::TopicAlias, 3));  // never kept
    return p;
}

std::optional<std::uint32_t> expiry_of(const codec::PublishPacket& p) {
    return p.properties.integer(PropertyId::MessageExpiryInterval);
}

TEST(PublishConversion, QueuedMessageCountsItsExpiryDown) {
    auto m = QueuedMessage::from_publish(publish_with(60), "c1", QoS::AtLeastOnce, std::nullopt, kT);
    EXPECT_EQ(m.message_expiry_interval, 60u);
    EXPECT_EQ(m.expires_at, kT + 60s);
    EXPECT_EQ(m.queued_at_secs, 1'700'000'000u);
    EXPECT_EQ(m.qos, QoS::AtLeastOnce);  // the delivery's, not the PUBLISH's
    EXPECT_FALSE(m.packet_id);

    // 60 minus 20.5 leaves 39.5 seconds, sent as 39. The next line has 1 ms left and still sends a
    // 0.
    EXPECT_EQ(expiry_of(m.to_publish(kT + 20500ms)), 39u);
    EXPECT_EQ(expiry_of(m.to_publish(kT + 59999ms)), 0u);
    // The deadline itself still counts as alive, since is_expired compares with a strict
    // greater-than; one nanosecond later the message is expired and its packet loses the property.
    EXPECT_FALSE(m.is_expired(kT + 60s));
    EXPECT_TRUE(m.is_expired(kT + 60s + 1ns));
    EXPECT_FALSE(expiry_of(m.to_publish(kT + 60s + 1ns)));

    auto p = m.to_publish(kT);
    EXPECT_EQ(p.topic, "sensors/t1");
    EXPECT_EQ(p.payload.view(), "hi");
    EXPECT_EQ(p.qos, QoS::AtLeastOnce);
    // The source packet had retain set and identifier 12; neither may leak into a queued delivery.
    EXPECT_FALSE(p.retain || p.dup || p.packet_id);
}

TEST(PublishConversion, EveryKeptPropertySurvivesEachRecordKind) {
    const auto publish = publish_with(std::nullopt);
    auto check = [](const codec::PublishPacket& p, const char* kind) {
        auto users = p.properties.user_properties();
        // A failed ASSERT leaves only this lambda, which keeps the indexing below in range; the
        // other record kinds are still checked.
        ASSERT_EQ(users.size(), 2u) << kind;
        EXPECT_EQ(users[0].value, "1") << kind;
        EXPECT_EQ(users[1].value, "2") << kind;
        EXPECT_EQ(p.properties.string(PropertyId::ContentType).value(), "text/plain") << kind;
        EXPECT_EQ(p.properties.string(PropertyId::ResponseTopic).value(), "reply") << kind;
        EXPECT_EQ(p.properties.binary(PropertyId::CorrelationData).value().view(), "c") << kind;
        EXPECT_EQ(p.properties.integer(PropertyId::PayloadFormatIndicator), 1u) << kind;
        EXPECT_FALSE(p.properties.contains(PropertyId::TopicAlias)) << kind;
        EXPECT_FALSE(p.properties.contains(PropertyId::MessageExpiryInterval)) << kind;
    };
    // Through the file form too: what is kept must be written and read back.
    auto q = QueuedMessage::from_publish(publish, "c1", QoS::AtMostOnce, 5, kT);
    check(decode_queued_message(encode_record(q).value()).value().to_publish(kT), "queued");
    auto i = InflightMessage::from_publish(publish, "c1", InflightDirection::Outbound, InflightPhase::AwaitingPubrec, kT);
    check(decode_inflight_message(encode_record(i).value()).value().to_publish(kT), "inflight");
    auto r = RetainedMessage::from_publish(publish, kT);
    check(decode_retained_message(encode_record(r).value()).value().to_publish(kT), "retained");
}

TEST(PublishConversion, InflightKeepsPacketIdentityAndFallsBackOnStoredSeconds) {
    auto publish = publish_with(30);
    publish.packet_id.reset();
    auto m = InflightMessage::from_publish(publish, "c1", InflightDirection::Inbound, InflightPhase::AwaitingPubrel, kT);
    // The identifier was reset above, so the record holds 0, and to_publish returns 0 as well.
    EXPECT_EQ(m.packet_id, 0);
    EXPECT_EQ(m.stored_at_secs, 1'700'000'000u);
    EXPECT_EQ(m.expires_at_secs, 1'700'000'030u);
    EXPECT_EQ(m.expires_at, kT + 30s);
    EXPECT_TRUE(m.retain);
    EXPECT_EQ(m.qos, QoS::ExactlyOnce);
    EXPECT_EQ(m.to_publish(kT).packet_id, 0);

    auto back = decode_inflight_message(encode_record(m).value()).value();
    // Only the whole-second deadline was written, so the record now ends at 1700000030, a quarter
    // second sooner than before the round trip.
    EXPECT_FALSE(back.expires_at);
    EXPECT_FALSE(back.is_expired(SystemTime(1'700'000'030s)));  // whole seconds after a read
    EXPECT_TRUE(back.is_expired(SystemTime(1'700'000'030s) + 1ns));
    EXPECT_EQ(expiry_of(back.to_publish(SystemTime(1'700'000'010s))), 20u);
    // With both forms of the deadline gone the message no longer expires.
    back.expires_at_secs.reset();
    EXPECT_FALSE(back.is_expired(SystemTime::max()));
}

TEST(PublishConversion, ExpiryPropertyOfTheWrongTypeCountsAsAbsent) {
    codec::PublishPacket p = publish_with(std::nullopt);
    p.properties = {};
    // The text "60" comes first under the identifier, and the valid 5 behind it is not used in its
    // place: the lookup gives nothing.
    p.properties.push_unchecked({PropertyId::MessageExpiryInterval, codec::SharedString("60")});
    p.properties.push_unchecked({PropertyId::MessageExpiryInterval, std::uint32_t{5}});
    auto m = RetainedMessage::from_publish(p, kT);
    EXPECT_FALSE(m.message_expiry_interval);
    EXPECT_FALSE(m.is_expired(SystemTime::max()));
}

TEST(PublishConversion, RetainedExpiryComesBackOnlyWhenRestored) {
    auto m = decode_retained_message(R"({"topic":"t","payload":[],"qos":"AtMostOnce","retain":true,
        "stored_at_secs":100,"message_expiry_interval":10})").value();
    // The deadline would be 100 + 10 = 110, yet at 1000 the record is not expired, because
    // decoding alone sets no deadline.
    EXPECT_FALSE(m.is_expired(SystemTime(1000s)));
    m.restore_expiry();
    EXPECT_FALSE(m.is_expired(SystemTime(110s)));
    EXPECT_TRUE(m.is_expired(SystemTime(110s) + 1ns));

    // Seconds beyond the clock's range give no deadline at all.
    m.stored_at_secs = 18446744073709551615ull;
    // Drops the deadline of 110 set earlier, so the check below shows that restore_expiry adds
    // none; it does not show whether an old one would be cleared.
    m.expires_at.reset();
    m.restore_expiry();
    EXPECT_FALSE(m.expires_at);
}

TEST(PublishConversion, SessionExpiryAndSubscriptionRemoval) {
    // With an interval of 0 the session is alive at the instant it was last seen and expired one
    // nanosecond later.
    auto s = ClientSession::create("c1", true, 0, kT);
    EXPECT_FALSE(s.is_expired(kT));
    EXPECT_TRUE(s.is_expired(kT + 1ns));
    // In MQTT 5 this largest value means that the session does not expire. As plain seconds it
    // would be about 136 years.
    s.expiry_interval = 4294967295u;
    EXPECT_FALSE(s.is_expired(kT + std::chrono::hours(24 * 365 * 100)));
    s.expiry_interval.reset();
    EXPECT_FALSE(s.is_expired(SystemTime::max()));

    s.subscriptions.set("a/+", StoredSubscription{});
    s.subscriptions.set("a/#", StoredSubscription{});
    auto before = s;
    // As a topic a/b would match both filters, but removal goes by the exact filter text, so
    // nothing changes.
    s.remove_subscription("a/b");
    EXPECT_EQ(s, before);
    s.remove_subscription("a/+");
    EXPECT_EQ(s.subscriptions.size(), 1u);
    EXPECT_TRUE(s.subscriptions.contains("a/#"));
}

TEST(PublishConversion, TimesBeforeTheEpochAreStoredAsZero) {
    // Stored seconds are unsigned, so a time before 1970 is held at 0 and does not wrap to a huge
    // number. Fractions are cut off, not rounded: 1999 ms gives 1.
    EXPECT_EQ(to_stored_secs(SystemTime(-5s)), 0u);
    EXPECT_EQ(to_stored_secs(SystemTime(1999ms)), 1u);
}

}  // namespace
}  // namespace quenlo::broker::storage
