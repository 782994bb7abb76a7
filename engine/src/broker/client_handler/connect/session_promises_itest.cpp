// What a session promises its client, seen from clients that speak the wire
// packet by packet, over TCP, with each form of storage:
// - a new session starts with nothing of the last one under its identifier:
//   not the subscriptions of a connection it took over, of one that left, or
//   of a session that expired (which lose their place in the router when the
//   session expires, not at a later clean-up);
// - a take-over hands the session over whole: QoS 2 messages reach the
//   client exactly once however often it takes its own session over while
//   messages flow;
// - a resumed session sends its unfinished exchanges again first, in the
//   order they were sent and under their identifiers, then its queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/client_handler/wire_broker_for_tests.hpp"
#include "broker/router/message_router.hpp"

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using codec::QoS;
using test::Broker;
using test::connected;
using test::name_of;
using test::publish_at_least_once;
using test::Store;
using test::subscribe;
using test_support::WireClient;
namespace wire = test_support::wire;

// The topics of the PUBLISH packets `c` receives until "mark" comes: what
// the broker routed to it before the mark, published last.
std::vector<std::string> received_before_mark(WireClient& c) {
    std::vector<std::string> topics;
    for (;;) {
        auto p = c.expect_a<codec::PublishPacket>();
        if (p.qos != QoS::AtMostOnce) c.send(codec::PubackPacket{*p.packet_id});
        if (p.topic.view() == "mark") return topics;
        topics.push_back(p.topic.str());
    }
}

// Each storage form, and each way the earlier connection of the identifier
// ended: a client that connects with a clean start, and then a 3.1.1 client
// with a clean session, get none of the messages to the filter the earlier
// connection subscribed.
TEST(SessionPromises, ANewSessionHasNoneOfTheSubscriptionsOfTheLastOne) {
    enum class Earlier { StillConnected, LeftWithItsSession };
    for (const Store store : {Store::None, Store::Memory, Store::File}) {
        for (const Earlier earlier : {Earlier::StillConnected, Earlier::LeftWithItsSession}) {
            SCOPED_TRACE(std::string(name_of(store)) +
                         (earlier == Earlier::StillConnected ? ", taken over" : ", left with its session"));
            Broker b(store);
            auto publisher = connected(b, "pub", true, std::nullopt);
            auto first = connected(b, "c1", false, 300);
            subscribe(*first, "t/#", QoS::AtLeastOnce);
            if (earlier == Earlier::LeftWithItsSession) {
                first->send(codec::DisconnectPacket{});
                EXPECT_TRUE(first->closes_within(5s));
            }

            auto second = connected(b, "c1", true, std::nullopt);
            if (earlier == Earlier::StillConnected) {
                EXPECT_TRUE(first->closes_within(5s)) << "not taken over";
            }
            subscribe(*second, "mark", QoS::AtLeastOnce);
            publish_at_least_once(*publisher, "t/1", "for the old session", 1);
            publish_at_least_once(*publisher, "mark", "", 2);
            EXPECT_EQ(received_before_mark(*second), std::vector<std::string>{}) << "a clean start got the old session's";
            second->send(codec::DisconnectPacket{});
            EXPECT_TRUE(second->closes_within(5s));

            auto third = connected(b, "c1", true, std::nullopt, codec::ProtocolVersion::V311);
            subscribe(*third, "mark", QoS::AtLeastOnce);
            publish_at_least_once(*publisher, "t/2", "for the old session", 3);
            publish_at_least_once(*publisher, "mark", "", 4);
            EXPECT_EQ(received_before_mark(*third), std::vector<std::string>{}) << "a clean session got the old one's";
        }
    }
}

// Another account that takes an identifier over (no stored session to guard
// it) gets a session of its own: the subscriptions of the account it took
// over, which its own rights would refuse, deliver nothing to it.
TEST(SessionPromises, AnotherAccountThatTakesTheIdentifierOverGetsNothingOfTheFirstOnesSession) {
    Broker b(Store::None);
    auto publisher = connected(b, "pub", true, std::nullopt, codec::ProtocolVersion::V5, "bob");
    auto alice = connected(b, "vic", false, 300, codec::ProtocolVersion::V5, "alice");
    subscribe(*alice, "#", QoS::AtLeastOnce);
    auto intruder = connected(b, "vic", true, std::nullopt, codec::ProtocolVersion::V5, "mallory");
    EXPECT_TRUE(alice->closes_within(5s));
    subscribe(*intruder, "mark", QoS::AtLeastOnce);
    publish_at_least_once(*publisher, "private/x", "secret", 1);
    publish_at_least_once(*publisher, "mark", "", 2);
    EXPECT_EQ(received_before_mark(*intruder), std::vector<std::string>{});
}

// A session with an expiry interval of 1 s: while it lives another account
// is refused its identifier; once it has expired its subscriptions are out of
// the router without any connection (nothing is queued for it), and a
// session made on its identifier afterwards gets nothing of it.
TEST(SessionPromises, AnExpiredSessionLeavesTheRouterWhenItExpires) {
    for (const Store store : {Store::Memory, Store::File}) {
        SCOPED_TRACE(name_of(store));
        Broker b(store);
        b.broker->run_session_expiry();
        router::MessageRouter& router = *b.broker->ctx.router;
        auto publisher = connected(b, "pub", true, std::nullopt, codec::ProtocolVersion::V5, "bob");
        {
            auto alice = connected(b, "her-id", true, 1, codec::ProtocolVersion::V5, "alice");
            subscribe(*alice, "her/#", QoS::AtLeastOnce);
            alice->send(codec::DisconnectPacket{});
            EXPECT_TRUE(alice->closes_within(5s));
        }
        {
            WireClient intruder(b.port());
            auto connect = wire::connect_packet("her-id", true, std::nullopt);
            connect.username = "mallory";
            EXPECT_EQ(intruder.connect(connect).reason_code, codec::ReasonCode::NotAuthorized) << "her session lives";
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (router.client_subscription_count("her-id") > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(router.client_subscription_count("her-id"), 0u) << "her subscriptions outlived her session";
        publish_at_least_once(*publisher, "her/x", "after her session", 1);
        EXPECT_TRUE(b.broker->rt.block_on(b.broker->ctx.storage->get_queued_messages("her-id"))->empty())
            << "queued for a session that has expired";

        // Another account on the identifier: its own session, none of hers.
        auto other = connected(b, "her-id", false, 300, codec::ProtocolVersion::V5, "mallory");
        subscribe(*other, "mark", QoS::AtLeastOnce);
        other->send(codec::DisconnectPacket{});
        EXPECT_TRUE(other->closes_within(5s));
        publish_at_least_once(*publisher, "her/y", "while the other is away", 2);
        publish_at_least_once(*publisher, "mark", "", 3);
        auto back = connected(b, "her-id", false, 300, codec::ProtocolVersion::V5, "mallory");
        EXPECT_EQ(received_before_mark(*back), std::vector<std::string>{});
    }
}

// The receiving side of QoS 2 as the standard has it: a message is the
// application's at its first PUBLISH; while its identifier waits for PUBREL a
// PUBLISH under it is the same message again. The state is the session's: it
// goes from one connection of the client to the next.
struct ExactlyOnceReceiver {
    std::set<std::uint16_t> awaiting_pubrel;
    std::map<std::string, int> delivered;
    std::size_t total = 0;

    void on(WireClient& c, const codec::Packet& p) {
        if (const auto* publish = std::get_if<codec::PublishPacket>(&p)) {
            ASSERT_EQ(publish->qos, QoS::ExactlyOnce);
            const std::uint16_t id = *publish->packet_id;
            if (awaiting_pubrel.insert(id).second) {
                ++delivered[wire::payload_of(*publish)];
                ++total;
            }
            c.send(codec::PubrecPacket{id});
        } else if (const auto* pubrel = std::get_if<codec::PubrelPacket>(&p)) {
            awaiting_pubrel.erase(pubrel->packet_id);
            c.send(codec::PubcompPacket{pubrel->packet_id});
        }
    }
};

// Publishes `count` QoS 2 messages, at most `window` unfinished, and
// finishes each exchange; the number whose PUBREC came.
std::size_t publish_exactly_once(WireClient& c, std::size_t count, std::size_t window) {
    std::set<std::uint16_t> unfinished;
    std::size_t sent = 0, acknowledged = 0, completed = 0;
    std::uint16_t next_id = 1;
    while (completed < count) {
        while (sent < count && unfinished.size() < window) {
            while (unfinished.contains(next_id)) next_id = next_id == 65535 ? 1 : next_id + 1;
            c.send(wire::publish_packet("tk/x", "m:" + std::to_string(sent), QoS::ExactlyOnce, next_id));
            unfinished.insert(next_id);
            ++sent;
        }
        auto p = c.receive(20s);
        if (!p) break;
        if (const auto* rec = std::get_if<codec::PubrecPacket>(&*p)) {
            ++acknowledged;
            c.send(codec::PubrelPacket{rec->packet_id});
        } else if (const auto* comp = std::get_if<codec::PubcompPacket>(&*p)) {
            unfinished.erase(comp->packet_id);
            ++completed;
        }
    }
    return acknowledged;
}

// The client takes its own session over again and again while QoS 2 messages
// flow to it, its old connection left open and unread from the moment the
// new one is made: every message acknowledged to the publisher arrives once.
TEST(SessionPromises, QoS2ArrivesExactlyOnceAcrossTakeOversUnderLoad) {
    for (const Store store : {Store::Memory, Store::File}) {
        SCOPED_TRACE(name_of(store));
        const std::size_t count = store == Store::File ? 1500 : 4000;
        constexpr std::size_t kTakeOvers = 5;
        Broker b(store, 4);
        auto subscriber = connected(b, "tk", true, 300);
        subscribe(*subscriber, "tk/#", QoS::ExactlyOnce);

        std::atomic<std::size_t> acknowledged{0};
        std::thread publishing([&] {
            auto publisher = connected(b, "tk-pub", true, std::nullopt);
            acknowledged = publish_exactly_once(*publisher, count, 200);
        });

        ExactlyOnceReceiver receiver;
        std::vector<std::unique_ptr<WireClient>> left_open;
        std::size_t take_overs = 0;
        bool present_every_time = true;
        auto last_progress = std::chrono::steady_clock::now();
        while (receiver.total < count && std::chrono::steady_clock::now() - last_progress < 20s) {
            if (take_overs < kTakeOvers && receiver.total >= (take_overs + 1) * count / (kTakeOvers + 1)) {
                auto next = std::make_unique<WireClient>(b.port());
                const auto ack = next->connect(wire::connect_packet("tk", false, 300));
                present_every_time = present_every_time && ack.session_present;
                left_open.push_back(std::move(subscriber));
                subscriber = std::move(next);
                ++take_overs;
            }
            auto p = subscriber->receive(200ms);
            if (!p) continue;
            receiver.on(*subscriber, *p);
            last_progress = std::chrono::steady_clock::now();
        }
        publishing.join();
        EXPECT_EQ(take_overs, kTakeOvers);
        EXPECT_TRUE(present_every_time) << "a take-over lost the session";
        EXPECT_EQ(acknowledged.load(), count);
        std::vector<std::string> lost, twice;
        for (std::size_t i = 0; i < count; ++i) {
            const auto it = receiver.delivered.find("m:" + std::to_string(i));
            if (it == receiver.delivered.end()) lost.push_back("m:" + std::to_string(i));
            else if (it->second > 1) twice.push_back(it->first);
        }
        EXPECT_TRUE(lost.empty()) << lost.size() << " lost, first " << lost.front();
        EXPECT_TRUE(twice.empty()) << twice.size() << " delivered twice, first " << twice.front();
    }
}

struct Resent {
    bool dup = false;
    bool pubrel = false;
    std::uint16_t packet_id = 0;
    std::string payload;
    friend bool operator==(const Resent&, const Resent&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Resent& r) {
        return o << (r.pubrel ? "PUBREL " : r.dup ? "PUBLISH(dup) " : "PUBLISH ") << r.packet_id << " " << r.payload;
    }
};

Resent next_packet(WireClient& c) {
    auto p = c.expect();
    if (const auto* rel = std::get_if<codec::PubrelPacket>(&p)) return {false, true, rel->packet_id, ""};
    const auto& publish = std::get<codec::PublishPacket>(p);
    return {publish.dup, false, *publish.packet_id, wire::payload_of(publish)};
}

// A client whose Receive Maximum is 10 gets 15 messages and acknowledges
// none: 10 are in flight, 5 wait. It comes back to its session: the 10 come
// again first, in their order, under their identifiers and marked DUP, then
// the 5, fresh. At QoS 2, where it acknowledged the first 5 with PUBREC and
// took their PUBRELs, those PUBRELs come again too, in the order of their
// PUBRECs, and the other 5 PUBLISH packets in theirs.
TEST(SessionPromises, AResumedSessionSendsItsUnfinishedExchangesAgainInOrderUnderTheirIdentifiers) {
    for (const Store store : {Store::Memory, Store::File}) {
        for (const QoS qos : {QoS::AtLeastOnce, QoS::ExactlyOnce}) {
            SCOPED_TRACE(std::string(name_of(store)) + (qos == QoS::AtLeastOnce ? ", QoS 1" : ", QoS 2"));
            Broker b(store);
            auto publisher = connected(b, "pub", true, std::nullopt);
            std::vector<Resent> first;
            {
                auto sub = connected(b, "rs", true, 300, codec::ProtocolVersion::V5, std::nullopt, 10);
                subscribe(*sub, "o/#", qos);
                for (int i = 0; i < 15; ++i) publish_at_least_once(*publisher, "o/x", "m:" + std::to_string(i), static_cast<std::uint16_t>(i + 1));
                for (int i = 0; i < 10; ++i) first.push_back(next_packet(*sub));
                if (qos == QoS::ExactlyOnce) {
                    for (int i = 0; i < 5; ++i) sub->send(codec::PubrecPacket{first[static_cast<std::size_t>(i)].packet_id});
                    for (int i = 0; i < 5; ++i)
                        EXPECT_EQ(next_packet(*sub), (Resent{false, true, first[static_cast<std::size_t>(i)].packet_id, ""}));
                }
                EXPECT_FALSE(sub->receive(300ms)) << "more than the Receive Maximum in flight";
                sub->close();
            }
            // Each kind in its order; how PUBRELs and PUBLISHes interleave is the broker's.
            std::vector<Resent> expected_pubrels, expected_publishes;
            const std::size_t released = qos == QoS::ExactlyOnce ? 5 : 0;
            for (std::size_t i = 0; i < released; ++i) expected_pubrels.push_back({false, true, first[i].packet_id, ""});
            for (std::size_t i = released; i < 10; ++i)
                expected_publishes.push_back({true, false, first[i].packet_id, first[i].payload});

            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (b.broker->ctx.router->is_connected("rs") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            auto back = std::make_unique<WireClient>(b.port());
            auto connect = wire::connect_packet("rs", false, 300);
            (void)connect.properties.add_integer(codec::PropertyId::ReceiveMaximum, 20);
            ASSERT_TRUE(back->connect(connect).session_present);
            std::vector<Resent> pubrels, publishes;
            for (std::size_t i = 0; i < 10; ++i) {
                const Resent r = next_packet(*back);
                (r.pubrel ? pubrels : publishes).push_back(r);
            }
            EXPECT_EQ(pubrels, expected_pubrels);
            EXPECT_EQ(publishes, expected_publishes);
            for (int i = 10; i < 15; ++i) {
                const Resent fresh = next_packet(*back);
                EXPECT_EQ(fresh.payload, "m:" + std::to_string(i));
                EXPECT_FALSE(fresh.dup);
            }
        }
    }
}

}  // namespace
}  // namespace quenlo::broker::client_handler
