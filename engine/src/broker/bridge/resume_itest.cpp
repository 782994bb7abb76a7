// What a bridge's QoS 1 and 2 messages do when the link to the remote broker
// is cut in the middle of their exchanges: on the next connection each goes
// again under the packet identifier it went out with, as a duplicate, or, for
// a QoS 2 message the remote has already received, as its PUBREL; afresh
// when the remote kept no session. A real mosquitto behind a relay that
// swallows one acknowledgement and cuts the link shows that its QoS 2
// subscriber gets each message exactly once; a scripted remote shows what
// goes on the wire for each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "broker/bridge/test_bridge_broker.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "client/mqtt_client.hpp"
#include "client/testing/client_exercises.hpp"
#include "client/testing/fake_remote.hpp"
#include "client/testing/message_inbox.hpp"
#include "client/testing/mosquitto_broker.hpp"
#include "codec/packet_fmt.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::bridge {
namespace {

using namespace std::chrono_literals;
using codec::QoS;
using server::ListenerKind;
using server::testing::eventually;
using server::testing::TestBroker;
using testing::report_of;
namespace asio = boost::asio;

constexpr std::uint8_t kPubrec = 5;
constexpr std::uint8_t kPubrel = 6;
constexpr std::uint8_t kPubcomp = 7;
constexpr std::uint8_t kPublish = 3;

// A relay between the bridge and its remote broker. On its first connection
// it swallows the first packet of one kind that the remote sends and cuts the
// link both ways; later connections pass whole. It notes each PUBLISH and
// PUBREL the bridge sends, with the connection it came on (1, 2, ...).
class CuttingRelay {
public:
    struct Sent {
        int connection = 0;
        std::uint8_t type = 0;
        bool dup = false;
        std::uint16_t id = 0;
        std::string payload;
    };

    CuttingRelay(std::uint16_t upstream, std::uint8_t swallow)
        : upstream_(upstream), swallow_(swallow), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~CuttingRelay() {
        io_.stop();
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    bool cut() const {
        std::lock_guard lock(mutex_);
        return cut_;
    }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    struct Link {
        explicit Link(asio::io_context& io) : bridge(io), remote(io) {}
        asio::ip::tcp::socket bridge, remote;
        int number = 0;
        bool v5 = true;
        std::vector<std::uint8_t> pending[2];  // bytes not yet a whole packet, by direction (0: from the bridge)
        std::array<std::uint8_t, 4096> chunk[2];
    };

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            auto link = std::make_shared<Link>(io_);
            link->bridge = std::move(socket);
            link->remote.connect({asio::ip::make_address("127.0.0.1"), upstream_}, ec);
            if (!ec) {
                std::lock_guard lock(mutex_);
                link->number = ++connections_;
                pump(link, 0);
                pump(link, 1);
            }
            accept();
        });
    }

    static void close(Link& link) {
        boost::system::error_code ec;
        for (auto* socket : {&link.bridge, &link.remote}) {
            socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            socket->close(ec);
        }
    }

    void pump(std::shared_ptr<Link> link, int from) {
        auto& in = from == 0 ? link->bridge : link->remote;
        in.async_read_some(asio::buffer(link->chunk[from]), [this, link, from](boost::system::error_code ec, std::size_t n) {
            if (ec) return close(*link);
            auto& pending = link->pending[from];
            pending.insert(pending.end(), link->chunk[from].begin(), link->chunk[from].begin() + n);
            std::size_t whole = 0;
            while (auto size = packet_size(pending, whole)) {
                const std::span<const std::uint8_t> packet(pending.data() + whole, *size);
                if (from == 0) {
                    note(*link, packet);
                } else if (link->number == 1 && (packet[0] >> 4) == swallow_) {
                    {
                        std::lock_guard lock(mutex_);
                        cut_ = true;
                    }
                    return close(*link);  // swallowed, and the link cut
                }
                boost::system::error_code wrote;
                asio::write(from == 0 ? link->remote : link->bridge, asio::buffer(packet.data(), packet.size()), wrote);
                if (wrote) return close(*link);
                whole += *size;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
            pump(link, from);
        });
    }

    // The size of the whole packet at `at`, none while it is not all there.
    static std::optional<std::size_t> packet_size(const std::vector<std::uint8_t>& bytes, std::size_t at) {
        std::size_t length = 0, i = at + 1;
        for (int shift = 0; i < bytes.size(); shift += 7) {
            length |= std::size_t{bytes[i] & 0x7Fu} << shift;
            if ((bytes[i++] & 0x80) == 0) {
                if (bytes.size() - i < length) return std::nullopt;
                return i - at + length;
            }
        }
        return std::nullopt;
    }

    static std::size_t varint_at(std::span<const std::uint8_t> bytes, std::size_t& i) {
        std::size_t value = 0;
        for (int shift = 0; i < bytes.size(); shift += 7) {
            value |= std::size_t{bytes[i] & 0x7Fu} << shift;
            if ((bytes[i++] & 0x80) == 0) break;
        }
        return value;
    }

    void note(Link& link, std::span<const std::uint8_t> packet) {
        std::size_t i = 1;
        (void)varint_at(packet, i);  // the body follows
        const std::uint8_t type = packet[0] >> 4;
        auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(packet[at] << 8 | packet[at + 1]); };
        if (type == 1) {  // CONNECT: "MQTT" and then the protocol level
            link.v5 = (packet[i + 6] & 0x7F) == 5;
            return;
        }
        Sent sent{link.number, type};
        if (type == kPubrel) {
            sent.id = u16(i);
        } else if (type == kPublish) {
            sent.dup = (packet[0] & 0x08) != 0;
            i += 2 + u16(i);  // the topic
            if ((packet[0] & 0x06) != 0) {
                sent.id = u16(i);
                i += 2;
            }
            if (link.v5) i += varint_at(packet, i);  // the properties, after their length
            sent.payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(i), packet.end());
        } else {
            return;
        }
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(sent));
    }

    const std::uint16_t upstream_;
    const std::uint8_t swallow_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    int connections_ = 0;
    bool cut_ = false;
};

config::BridgeConfig resuming_bridge(std::string remote, bool v5) {
    auto c = testing::quick_bridge_config("resume", "resume-bridge", std::move(remote));
    c.protocol_version = v5 ? config::BridgeProtocolVersion::mqttv50 : config::BridgeProtocolVersion::mqttv311;
    c.clean_start = false;
    c.topics = {{"q1/#", config::TopicDirection::out, config::QoS::AtLeastOnce, {}, {}},
                {"q2/#", config::TopicDirection::out, config::QoS::ExactlyOnce, {}, {}}};
    return c;
}

// A client of a broker on this machine, driven from the test thread.
class Client {
public:
    Client(runtime::Runtime& rt, const std::string& id, std::uint16_t port)
        : rt_(rt), client_(client::MqttClient::with_options(client::testing::options_for(id, true))) {
        auto connected = rt_.block_on(client_.connect_with_options("mqtt://127.0.0.1:" + std::to_string(port),
                                                                   client::testing::options_for(id, true)));
        EXPECT_TRUE(connected) << connected.error().to_string();
    }
    ~Client() { (void)rt_.block_on(client_.disconnect()); }
    void subscribe(const std::string& filter, client::testing::MessageInbox& inbox) {
        auto granted = rt_.block_on(client_.subscribe(filter, {QoS::ExactlyOnce}, inbox.callback()));
        ASSERT_TRUE(granted) << granted.error().to_string();
        EXPECT_EQ(granted->second, QoS::ExactlyOnce);
    }
    void publish(const std::string& topic, std::string_view payload, QoS qos) {
        auto sent = rt_.block_on(client_.publish(topic, codec::SharedBytes::copy_of(payload), {qos}));
        ASSERT_TRUE(sent) << sent.error().to_string();
    }

private:
    runtime::Runtime& rt_;
    client::MqttClient client_;
};

// Five QoS 2 messages through a link that is cut once an acknowledgement of
// the first is swallowed: the PUBREC (the remote holds the message and waits
// for its PUBREL, which the bridge cannot send without the PUBREC), or the
// PUBCOMP (the remote has released the message to its subscribers). Resumed
// with the old identifiers, the remote's QoS 2 subscriber gets each message
// once, under MQTT 3.1.1 and 5.0 alike.
TEST(BridgeResume, Qos2ThroughACutLinkArrivesExactlyOnce) {
    struct Case {
        const char* name;
        bool v5;
        std::uint8_t swallow;
    };
    const Case cases[] = {
        {"MQTT 3.1.1, PUBREC swallowed", false, kPubrec},
        {"MQTT 3.1.1, PUBCOMP swallowed", false, kPubcomp},
        {"MQTT 5.0, PUBREC swallowed", true, kPubrec},
        {"MQTT 5.0, PUBCOMP swallowed", true, kPubcomp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client::testing::MosquittoBroker remote;
        ASSERT_TRUE(remote.start()) << "mosquitto is not installed or did not start";
        CuttingRelay relay(remote.port(), c.swallow);
        runtime::Runtime rt(2);
        client::testing::MessageInbox at_remote;
        Client subscriber(rt, "remote-subscriber", remote.port());
        subscriber.subscribe("q2/#", at_remote);

        auto local_config = server::testing::loopback_config();
        local_config.bridges = {resuming_bridge(relay.address(), c.v5)};
        TestBroker local;
        ASSERT_TRUE(local.start(local_config));
        ASSERT_TRUE(eventually([&] { return report_of(local).status.connected; }));
        Client publisher(rt, "local-publisher", local.port(ListenerKind::Tcp));
        for (int i = 0; i < 5; ++i) publisher.publish("q2/t", "m" + std::to_string(i), QoS::ExactlyOnce);
        ASSERT_TRUE(eventually([&] { return at_remote.now().size() >= 5; })) << at_remote.now().size();
        // A copy sent again would go before a message published after it.
        publisher.publish("q2/t", "end", QoS::ExactlyOnce);
        ASSERT_TRUE(eventually([&] {
            auto got = at_remote.now();
            return std::ranges::any_of(got, [](const auto& m) { return m.payload == "end"; });
        }));
        ASSERT_TRUE(relay.cut());
        EXPECT_GE(relay.connections(), 2);

        std::map<std::string, int> copies;
        for (const auto& m : at_remote.now()) {
            ++copies[m.payload];
            EXPECT_EQ(m.qos, QoS::ExactlyOnce);
        }
        for (const char* m : {"m0", "m1", "m2", "m3", "m4", "end"}) EXPECT_EQ(copies[m], 1) << m;
        RecordProperty(std::string("m0_copies_") + (c.v5 ? "v5" : "v311") + (c.swallow == kPubrec ? "_pubrec" : "_pubcomp"),
                       std::to_string(copies["m0"]));

        // On the wire: the first message resumed under its old identifier.
        const auto sent = relay.sent();
        auto find = [&](int connection, std::uint8_t type, const std::string& payload) -> std::optional<CuttingRelay::Sent> {
            for (const auto& s : sent)
                if (s.connection == connection && s.type == type && s.payload == payload) return s;
            return std::nullopt;
        };
        const auto first = find(1, kPublish, "m0");
        ASSERT_TRUE(first);
        if (c.swallow == kPubcomp) {
            EXPECT_FALSE(find(2, kPublish, "m0")) << "m0 published again";
            const auto pubrel = std::ranges::find_if(
                sent, [&](const auto& s) { return s.connection == 2 && s.type == kPubrel && s.id == first->id; });
            EXPECT_NE(pubrel, sent.end()) << "no PUBREL for m0's identifier " << first->id;
        } else {
            const auto again = find(2, kPublish, "m0");
            ASSERT_TRUE(again);
            EXPECT_EQ(again->id, first->id);
            EXPECT_TRUE(again->dup);
        }
    }
}

// What a bridge sends for its messages left unacknowledged, against a
// scripted remote: a QoS 1 message without its PUBACK, a QoS 2 message past
// its PUBREC and one before it. Session present: the same identifiers, the
// PUBLISHes marked DUP and the PUBREL in place of the second, in their order.
// No session: all three afresh. Each then completes, once.
TEST(BridgeResume, WhatGoesAgainFollowsTheRemotesSession) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "session present" : "no session");
        log::Capture logs(log::Level::Error);
        client::testing::FakeRemote remote;
        auto local_config = server::testing::loopback_config();
        local_config.bridges = {resuming_bridge("127.0.0.1:" + std::to_string(remote.port()), true)};
        TestBroker local;
        ASSERT_TRUE(local.start(local_config));
        auto hello = remote.accept();
        ASSERT_TRUE(hello);
        EXPECT_FALSE(hello->clean_start);
        EXPECT_EQ(hello->properties.integer(codec::PropertyId::SessionExpiryInterval), 0xFFFFFFFFu);
        remote.send(codec::ConnackPacket{});
        ASSERT_TRUE(eventually([&] { return report_of(local).status.connected; }));

        runtime::Runtime rt(2);
        Client publisher(rt, "local-publisher", local.port(ListenerKind::Tcp));
        publisher.publish("q1/a", "a", QoS::AtLeastOnce);
        publisher.publish("q2/b", "b", QoS::ExactlyOnce);
        publisher.publish("q2/c", "c", QoS::ExactlyOnce);
        std::vector<codec::PublishPacket> first;
        for (int i = 0; i < 3; ++i) {
            auto p = remote.next();
            ASSERT_TRUE(p && std::holds_alternative<codec::PublishPacket>(*p)) << (p ? codec::to_string(*p) : "nothing");
            first.push_back(std::get<codec::PublishPacket>(*p));
        }
        remote.send(codec::PubrecPacket{*first[1].packet_id});
        auto pubrel = remote.next();
        ASSERT_TRUE(pubrel && std::holds_alternative<codec::PubrelPacket>(*pubrel));
        remote.drop();  // before any other acknowledgement

        auto again = remote.accept();
        ASSERT_TRUE(again);
        codec::ConnackPacket connack;
        connack.session_present = present;
        remote.send(connack);
        std::vector<codec::Packet> resent;
        for (int i = 0; i < 3; ++i) {
            auto p = remote.next();
            ASSERT_TRUE(p) << "only " << i << " sent again";
            resent.push_back(*p);
        }
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(codec::to_string(resent[i]));
            const auto& was = first[i];
            if (present && i == 1) {
                ASSERT_TRUE(std::holds_alternative<codec::PubrelPacket>(resent[i]));
                EXPECT_EQ(std::get<codec::PubrelPacket>(resent[i]).packet_id, was.packet_id);
                remote.send(codec::PubcompPacket{*was.packet_id});
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<codec::PublishPacket>(resent[i]));
            const auto& p = std::get<codec::PublishPacket>(resent[i]);
            EXPECT_EQ(p.payload.view(), was.payload.view());
            EXPECT_EQ(p.qos, was.qos);
            EXPECT_EQ(p.dup, present);
            if (present) {
                EXPECT_EQ(p.packet_id, was.packet_id);
            }
            if (p.qos == QoS::AtLeastOnce) {
                remote.send(codec::PubackPacket{*p.packet_id});
                continue;
            }
            remote.send(codec::PubrecPacket{*p.packet_id});
            auto rel = remote.next();
            ASSERT_TRUE(rel && std::holds_alternative<codec::PubrelPacket>(*rel));
            remote.send(codec::PubcompPacket{*p.packet_id});
        }
        EXPECT_TRUE(eventually([&] { return report_of(local).messages_sent == 3; })) << report_of(local).messages_sent;
        EXPECT_FALSE(remote.next(300ms));  // nothing else
        EXPECT_EQ(report_of(local).pending, 0u);
        for (const auto& e : logs.events()) ADD_FAILURE() << e.rendered();
    }
}

}  // namespace
}  // namespace quenlo::broker::bridge
