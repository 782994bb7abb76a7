// Persistent sessions of the real program, with mosquitto's command-line clients as
// the peers: a session outlives a connection that outlived its expiry interval,
// and what is published for a client that is away reaches it after a restart,
// an orderly one or a SIGKILL, however soon after the subscription it came.
#include "broker/config/compact_json.hpp"
#include "test_support/wire_client.hpp"
#include "testing/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;
using quenlo::broker::config::StorageBackend;
using quenlo::codec::QoS;
using quenlo::test_support::WireClient;
using testing::ChildProcess;
namespace codec = quenlo::codec;
namespace wire = quenlo::test_support::wire;
using testing::Finished;
using testing::mosquitto;
using testing::program_path;

class PersistentSessions : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::scratch_dir("sessions");
        port_ = testing::free_port();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path storage() const { return dir_ / "storage"; }

    // Starts the program on an engine configuration with the given storage.
    std::unique_ptr<ChildProcess> start(StorageBackend backend = StorageBackend::File) {
        quenlo::broker::config::BrokerConfig cfg;
        cfg.bind_addresses = {quenlo::broker::config::SocketAddress::v4({127, 0, 0, 1}, port_)};
        cfg.storage_config.backend = backend;
        cfg.storage_config.base_dir = storage();
        std::string text;
        EXPECT_TRUE(quenlo::broker::config::write_broker_config_json(cfg, text));
        const auto path = dir_ / "engine.json";
        testing::write_text_file(path, text);
        auto p = std::make_unique<ChildProcess>(std::vector<std::string>{program_path(), "-c", path.string()},
                                                ChildProcess::Options{.env_extra = {"TMPDIR=" + dir_.string()}});
        EXPECT_TRUE(testing::wait_for_port(port_, 15s)) << p->err();
        return p;
    }

    static void kill9(ChildProcess& p) {
        p.signal(SIGKILL);
        EXPECT_EQ(p.wait_exit(10s), 128 + SIGKILL);
    }

    // True once the client's session file holds `text` (the file backend writes it).
    bool session_file_holds(const std::string& client_id, const std::string& text) {
        const auto path = storage() / "sessions" / (client_id + ".json");
        for (int i = 0; i < 200; ++i) {
            if (testing::read_text_file(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    Finished sub(std::vector<std::string> args) { return mosquitto("mosquitto_sub", port_, std::move(args)); }
    Finished pub(std::vector<std::string> args) { return mosquitto("mosquitto_pub", port_, std::move(args)); }

    std::filesystem::path dir_;
    unsigned short port_ = 0;
};

// MQTT 5, clean start 0, session expiry 3 s: connected for 4 s, then away; the QoS 1
// message published meanwhile is there when the client is back within the interval,
// since the interval counts from the disconnect. With either storage.
TEST_F(PersistentSessions, ExpiryCountsFromTheDisconnectNotFromTheConnect) {
    for (const StorageBackend backend : {StorageBackend::File, StorageBackend::Memory}) {
        SCOPED_TRACE(backend == StorageBackend::File ? "File" : "Memory");
        auto broker = start(backend);
        const std::vector<std::string> client = {"-V", "mqttv5", "-c", "-i", "long-stay", "-x", "3",
                                                 "-q", "1",      "-t", "stay/1"};
        auto stay = client;
        stay.insert(stay.end(), {"-W", "4"});  // connected 4 s, then it disconnects
        sub(stay);
        ASSERT_EQ(pub({"-V", "mqttv5", "-q", "1", "-t", "stay/1", "-m", "kept"}).code, 0);
        auto back = client;
        back.insert(back.end(), {"-C", "1", "-W", "5"});
        const Finished got = sub(back);
        EXPECT_EQ(got.out, "kept\n") << got.err << broker->err();
        broker->signal(SIGTERM);
        EXPECT_EQ(broker->wait_exit(15s), 0) << broker->err();
        std::filesystem::remove_all(storage());
    }
}

// The broker is killed while the client is connected, after the session file's last
// write is older than the 4 s expiry interval: the session counts from the restart.
TEST_F(PersistentSessions, SessionOfAConnectedClientOutlivesASigkill) {
    auto broker = start();
    ChildProcess held({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-V", "mqttv5", "-c", "-i",
                       "held", "-x", "4", "-q", "1", "-t", "held/1"},
                      {.stdin_pipe = false});
    ASSERT_TRUE(session_file_holds("held", "held/1"));
    std::this_thread::sleep_for(4500ms);
    kill9(*broker);
    held.signal(SIGKILL);  // before it tries to come back on its own
    held.wait_exit(10s);

    auto again = start();
    ASSERT_EQ(pub({"-V", "mqttv5", "-q", "1", "-t", "held/1", "-m", "after"}).code, 0);
    const Finished got = sub({"-V", "mqttv5", "-c", "-i", "held", "-x", "4", "-q", "1", "-t", "held/1", "-C", "1",
                              "-W", "5"});
    EXPECT_EQ(got.out, "after\n") << got.err << again->err();
}

// After an orderly restart, a QoS 1 message for a persistent subscriber that is away
// is queued for it (3.1.1 and 5.0) although it has not connected since.
TEST_F(PersistentSessions, StoredSubscriptionsTakeMessagesBeforeTheirClientReturns) {
    auto broker = start();
    for (const std::string version : {"mqttv311", "mqttv5"}) {
        std::vector<std::string> client = {"-V", version, "-c", "-i", "away-" + version, "-q", "1", "-t", "away/" + version};
        if (version == "mqttv5") client.insert(client.end(), {"-x", "600"});
        auto joined = client;
        joined.push_back("-E");
        ASSERT_EQ(sub(joined).code, 0);
    }
    broker->signal(SIGTERM);
    ASSERT_EQ(broker->wait_exit(15s), 0) << broker->err();

    auto again = start();
    for (const std::string version : {"mqttv311", "mqttv5"}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(pub({"-V", version, "-q", "1", "-t", "away/" + version, "-m", "while away"}).code, 0);
        std::vector<std::string> back = {"-V", version, "-c", "-i", "away-" + version, "-q", "1", "-t", "away/" + version,
                                         "-C", "1", "-W", "5"};
        if (version == "mqttv5") back.insert(back.end(), {"-x", "600"});
        const Finished got = sub(back);
        EXPECT_EQ(got.out, "while away\n") << got.err << again->err();
    }
}

// A SIGKILL at once after a new subscriber went away and three QoS 1 messages for it
// were acknowledged, well within the 5 s in which sessions are written back.
TEST_F(PersistentSessions, MessagesQueuedJustBeforeASigkillAreDelivered) {
    auto broker = start();
    const std::vector<std::string> client = {"-V", "mqttv5", "-c", "-i", "quick", "-x", "600", "-q", "1", "-t", "quick/1"};
    auto joined = client;
    joined.push_back("-E");
    ASSERT_EQ(sub(joined).code, 0);
    for (const std::string m : {"m1", "m2", "m3"}) ASSERT_EQ(pub({"-q", "1", "-t", "quick/1", "-m", m}).code, 0);
    kill9(*broker);

    auto again = start();
    auto back = client;
    back.insert(back.end(), {"-C", "3", "-W", "5"});
    const Finished got = sub(back);
    EXPECT_EQ(got.out, "m1\nm2\nm3\n") << got.err << again->err();
}

// A queue whose session record is gone (lost, or removed by hand) goes when its client
// comes back asking for its session, and never without a word in the log.
TEST_F(PersistentSessions, AQueueLeftWithoutItsSessionIsRemovedWithAWarning) {
    auto broker = start();
    const std::vector<std::string> joined = {"-V",  "mqttv5", "-c", "-i", "orphan",   "-x",
                                             "600", "-q",     "1",  "-t", "orphan/1", "-E"};
    ASSERT_EQ(sub(joined).code, 0);
    for (const std::string m : {"m1", "m2"}) ASSERT_EQ(pub({"-q", "1", "-t", "orphan/1", "-m", m}).code, 0);
    broker->signal(SIGTERM);
    ASSERT_EQ(broker->wait_exit(15s), 0) << broker->err();
    ASSERT_TRUE(std::filesystem::remove(storage() / "sessions" / "orphan.json"));

    auto again = start();
    EXPECT_EQ(sub(joined).code, 0);
    again->signal(SIGTERM);
    ASSERT_EQ(again->wait_exit(15s), 0) << again->err();
    EXPECT_NE(again->err().find("Removing 2 queued messages of orphan: no stored session (expired or lost)"),
              std::string::npos)
        << again->err();
}

// A subscription granted a moment before a SIGKILL is in the session the broker
// reports present after the restart: the subscription's messages arrive.
TEST_F(PersistentSessions, ASubscriptionGrantedJustBeforeASigkillIsInTheSessionFoundAfterIt) {
    auto broker = start();
    {
        WireClient c(port_);
        ASSERT_EQ(c.connect(wire::connect_packet("sf", true, 3600)).reason_code, codec::ReasonCode::Success);
        c.send(wire::subscribe_packet(1, "sf/t", QoS::AtLeastOnce));
        ASSERT_EQ(c.expect_a<codec::SubackPacket>().reason_codes.at(0), codec::ReasonCode::GrantedQoS1);
        kill9(*broker);
    }
    auto again = start();
    WireClient back(port_);
    const auto ack = back.connect(wire::connect_packet("sf", false, 3600));
    ASSERT_TRUE(ack.session_present);
    for (const std::string m : {"m1", "m2", "m3", "m4", "m5"})
        ASSERT_EQ(pub({"-V", "mqttv5", "-q", "1", "-t", "sf/t", "-m", m}).code, 0);
    std::vector<std::string> got;
    while (auto p = back.receive(2s)) {
        const auto& publish = std::get<codec::PublishPacket>(*p);
        back.send(codec::PubackPacket{*publish.packet_id});
        got.push_back(wire::payload_of(publish));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"})) << again->err();
}

// A connected subscriber that acknowledges nothing; QoS 2 messages are
// acknowledged to their publisher, more than the broker keeps in flight with one
// client; a SIGKILL at once: after the restart every one of them reaches the
// subscriber, once.
TEST_F(PersistentSessions, QoS2MessagesAcknowledgedToThePublisherOutliveASigkill) {
    constexpr int kCount = 600;
    auto broker = start();
    WireClient sub(port_);
    ASSERT_EQ(sub.connect(wire::connect_packet("q2", true, 3600)).reason_code, codec::ReasonCode::Success);
    sub.send(wire::subscribe_packet(1, "q2/t", QoS::ExactlyOnce));
    ASSERT_EQ(sub.expect_a<codec::SubackPacket>().reason_codes.at(0), codec::ReasonCode::GrantedQoS2);
    {
        WireClient pub(port_);
        ASSERT_EQ(pub.connect(wire::connect_packet("q2-pub", true)).reason_code, codec::ReasonCode::Success);
        int completed = 0;
        for (int i = 0; i < kCount; ++i) {
            const auto id = static_cast<std::uint16_t>(i + 1);
            pub.send(wire::publish_packet("q2/t", "m:" + std::to_string(i), QoS::ExactlyOnce, id));
        }
        while (completed < kCount) {
            auto p = pub.receive(20s);
            ASSERT_TRUE(p) << "the publisher's exchanges stopped at " << completed;
            if (const auto* rec = std::get_if<codec::PubrecPacket>(&*p)) pub.send(codec::PubrelPacket{rec->packet_id});
            if (std::holds_alternative<codec::PubcompPacket>(*p)) ++completed;
        }
    }
    kill9(*broker);
    sub.close();

    auto again = start();
    WireClient back(port_);
    ASSERT_TRUE(back.connect(wire::connect_packet("q2", false, 3600)).session_present);
    std::set<std::uint16_t> awaiting_pubrel;
    std::multiset<std::string> delivered;
    while (auto p = back.receive(3s)) {
        if (const auto* publish = std::get_if<codec::PublishPacket>(&*p)) {
            if (awaiting_pubrel.insert(*publish->packet_id).second) delivered.insert(wire::payload_of(*publish));
            back.send(codec::PubrecPacket{*publish->packet_id});
        } else if (const auto* rel = std::get_if<codec::PubrelPacket>(&*p)) {
            awaiting_pubrel.erase(rel->packet_id);
            back.send(codec::PubcompPacket{rel->packet_id});
        }
    }
    std::set<std::string> distinct(delivered.begin(), delivered.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCount)) << again->err();
    EXPECT_EQ(delivered.size(), distinct.size()) << "delivered twice";
}

}  // namespace
}  // namespace vantrel::cli
