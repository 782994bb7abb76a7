// Sessions under the application's settings, with and without the stored
// retained messages (which bring the broker's storage, and with it stored
// sessions): mosquitto_pub publishes, and the subscribers are clients that
// speak the wire themselves, since a take-over must not meet a client that
// reconnects on its own. A client identifier's new session never delivers
// what an earlier session under that identifier subscribed to: not after a
// clean start that took a connection over, not to another account that took
// the identifier over, and not after the earlier session expired.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker/server/testing/test_broker.hpp"
#include "config/settings.hpp"
#include "config/temp_dir_for_tests.hpp"
#include "config/translate.hpp"
#include "test_support/wire_client.hpp"
#include "testing/child_process.hpp"

namespace vantrel::config {
namespace {

using namespace std::chrono_literals;
using quenlo::codec::QoS;
using quenlo::test_support::WireClient;
using vantrel::testing::ChildProcess;
namespace codec = quenlo::codec;
namespace wire = quenlo::test_support::wire;

class SettingsSessions : public ::testing::TestWithParam<bool> {
protected:
    // `require_auth`: alice may read and write, wr only write, bob both.
    void start(bool require_auth) {
        port_ = vantrel::testing::free_port();
        StandaloneBrokerConfig s;
        s.bind_mode = BindMode::LocalOnly;
        s.mqtt_port = port_;
        s.require_auth = require_auth;
        s.persist_retained = GetParam();
        s.users.push_back({.username = "alice", .password = "a-secret"});
        s.users.push_back({.username = "wr", .password = "w-secret", .can_read = false});
        s.users.push_back({.username = "bob", .password = "b-secret"});
        auto config = prepare_broker_config(s, tmp_.path() / "runtime", tmp_.path() / "state");
        ASSERT_TRUE(config.has_value()) << config.error();
        auto started = broker_.start(std::move(*config));
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
    }

    codec::ConnackPacket connect(WireClient& c, const std::string& id, bool clean, std::optional<std::uint32_t> expiry,
                                 const std::string& user = "", codec::ProtocolVersion version = codec::ProtocolVersion::V5) {
        auto packet = wire::connect_packet(id, clean, expiry, version);
        if (!user.empty()) {
            packet.username = user;
            const std::string password = user.substr(0, 1) + "-secret";
            packet.password = codec::SharedBytes::copy_of(std::string_view(password));
        }
        return c.connect(packet);
    }

    std::unique_ptr<WireClient> subscriber(const std::string& id, bool clean, std::optional<std::uint32_t> expiry,
                                           const std::vector<std::string>& filters, const std::string& user = "",
                                           codec::ProtocolVersion version = codec::ProtocolVersion::V5) {
        auto c = std::make_unique<WireClient>(port_);
        EXPECT_EQ(connect(*c, id, clean, expiry, user, version).reason_code, codec::ReasonCode::Success) << id;
        std::uint16_t packet_id = 1;
        for (const auto& filter : filters) {
            c->send(wire::subscribe_packet(packet_id++, filter, QoS::AtLeastOnce));
            EXPECT_EQ(c->expect_a<codec::SubackPacket>().reason_codes.at(0), codec::ReasonCode::GrantedQoS1) << filter;
        }
        return c;
    }

    void publish(const std::string& topic, const std::string& user = "bob") {
        std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-V", "5",
                                         "-q", "1", "-t", topic, "-m", "x"};
        if (require_login_) argv.insert(argv.end(), {"-u", user, "-P", user.substr(0, 1) + "-secret"});
        ChildProcess p(std::move(argv), {.stdin_pipe = false});
        ASSERT_EQ(p.wait_exit(20s), 0) << p.err();
    }

    // The topics `c` receives before "mark", published last.
    std::vector<std::string> before_mark(WireClient& c) {
        publish("mark");
        std::vector<std::string> topics;
        for (;;) {
            auto p = c.expect_a<codec::PublishPacket>(10s);
            c.send(codec::PubackPacket{*p.packet_id});
            if (p.topic.view() == "mark") return topics;
            topics.push_back(p.topic.str());
        }
    }

    TempDir tmp_;
    std::uint16_t port_ = 0;
    bool require_login_ = false;
    quenlo::broker::server::testing::TestBroker broker_;
};

TEST_P(SettingsSessions, ACleanStartGetsNothingOfTheSessionItTookOver) {
    start(false);
    auto first = subscriber("c1", false, 300, {"t/#"});
    auto second = subscriber("c1", true, std::nullopt, {"mark"});
    EXPECT_TRUE(first->closes_within(5s)) << "not taken over";
    publish("t/1");
    EXPECT_EQ(before_mark(*second), std::vector<std::string>{});
    second->send(codec::DisconnectPacket{});
    EXPECT_TRUE(second->closes_within(5s));

    auto third = subscriber("c1", true, std::nullopt, {"mark"}, "", codec::ProtocolVersion::V311);
    publish("t/2");
    EXPECT_EQ(before_mark(*third), std::vector<std::string>{});
}

// wr may not read. It takes alice's identifier over where nothing guards it
// (no stored session), or is refused where her stored session does; either
// way nothing she subscribed to reaches it.
TEST_P(SettingsSessions, AnAccountThatMayNotReadGetsNothingOfTheSessionOfTheIdentifierItTakes) {
    require_login_ = true;
    start(true);
    auto alice = subscriber("vic", false, std::nullopt, {"#"}, "alice");
    auto observer = subscriber("obs", true, std::nullopt, {"private/#"}, "bob");
    WireClient wr(port_);
    const auto ack = connect(wr, "vic", true, std::nullopt, "wr");
    if (GetParam()) {
        EXPECT_EQ(ack.reason_code, codec::ReasonCode::NotAuthorized) << "her stored session is hers";
        return;
    }
    ASSERT_EQ(ack.reason_code, codec::ReasonCode::Success);
    EXPECT_TRUE(alice->closes_within(5s));
    wr.send(wire::subscribe_packet(1, "#", QoS::AtLeastOnce));
    EXPECT_EQ(wr.expect_a<codec::SubackPacket>().reason_codes.at(0), codec::ReasonCode::NotAuthorized);
    publish("private/x");
    EXPECT_EQ(observer->expect_a<codec::PublishPacket>(10s).topic.view(), "private/x");
    const auto leaked = wr.receive(500ms);
    EXPECT_FALSE(leaked) << codec::to_string(*leaked);
}

// With stored sessions: alice's session of 1 s expires; then neither wr
// nor a session bob makes on her identifier gets what she subscribed to.
TEST_P(SettingsSessions, NothingOfAnExpiredSessionReachesTheNextOneOnItsIdentifier) {
    if (!GetParam()) GTEST_SKIP() << "sessions are stored only with the broker's storage";
    require_login_ = true;
    start(true);
    {
        auto alice = subscriber("her", true, 1, {"her/#"}, "alice");
        alice->send(codec::DisconnectPacket{});
        EXPECT_TRUE(alice->closes_within(5s));
    }
    {
        WireClient early(port_);
        EXPECT_EQ(connect(early, "her", true, std::nullopt, "wr").reason_code, codec::ReasonCode::NotAuthorized)
            << "her session still lives";
    }
    std::this_thread::sleep_for(1500ms);  // her session's second, and then its end
    {
        WireClient wr(port_);
        ASSERT_EQ(connect(wr, "her", true, std::nullopt, "wr").reason_code, codec::ReasonCode::Success);
        publish("her/x");
        const auto leaked = wr.receive(500ms);
        EXPECT_FALSE(leaked) << codec::to_string(*leaked);
        wr.send(codec::DisconnectPacket{});
        EXPECT_TRUE(wr.closes_within(5s));
    }
    // bob's own session on her identifier, away while her topic gets a message.
    subscriber("her", false, 300, {"mark"}, "bob")->send(codec::DisconnectPacket{});
    publish("her/y");
    auto bob = std::make_unique<WireClient>(port_);
    ASSERT_TRUE(connect(*bob, "her", false, 300, "bob").session_present);
    EXPECT_EQ(before_mark(*bob), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(StoredRetained, SettingsSessions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithStorage" : "WithoutStorage";
                         });

}  // namespace
}  // namespace vantrel::config
