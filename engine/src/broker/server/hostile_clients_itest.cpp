// The whole broker on loopback against clients that try what a conforming
// client never does: many wrong passwords at once, forged log lines in their
// names, writes to the broker's own "$SYS/" topics, wills on wildcard topics;
// and a user with full rights who subscribes through a shared subscription.

#include "broker/server/mqtt_broker.hpp"
#include "broker/server/testing/shell_commands.hpp"
#include "broker/server/testing/test_broker.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker/auth/providers/password_hash.hpp"
#include "broker/storage/test_dir.hpp"
#include "codec/encode.hpp"
#include "log/log.hpp"

namespace quenlo::broker::server {
namespace {

using testing::RawClient;
using testing::TestBroker;

// MQTT 5 reason codes, compared below with the fourth byte of a CONNACK. MQTT 3.1.1 numbers its
// return codes differently, so the tests that use these connect as V5.
constexpr std::uint8_t kBadUserNameOrPassword = 0x86;
constexpr std::uint8_t kConnectionRateExceeded = 0x9F;

using testing::have;
using testing::run;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a broker is started on it.
void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// A broker whose one account is alice/secret, with the default login rate
// limit (5 failures a minute) and, when given, an ACL file.
config::BrokerConfig with_accounts(const storage::testing::TestDir& dir, const std::string& acl = {}) {
    // EXPECT rather than ASSERT: a failed ASSERT returns without a value, which a function
    // returning a config cannot do.
    auto hash = auth::providers::hash_password("secret");
    EXPECT_TRUE(hash);
    write_file(dir.path() / "passwords", "alice:" + *hash + "\n");
    config::BrokerConfig c = testing::loopback_config();
    c.auth_config = c.auth_config.with_password_file(dir.path() / "passwords");
    c.auth_config.allow_anonymous = false;
    // An empty `acl` leaves the broker with no ACL file configured at all, which is not the same
    // as giving it an empty one.
    if (!acl.empty()) {
        write_file(dir.path() / "acl", acl);
        c.auth_config = c.auth_config.with_acl_file(dir.path() / "acl");
    }
    return c;
}

// `version` has to be the one the packet was built for, since it decides the wire layout while
// protocol_level inside a CONNECT only announces it. A failed ASSERT leaves this helper, not the
// calling test: nothing is written and the test goes on to its next read.
void send(RawClient& client, const codec::Packet& packet, codec::ProtocolVersion version) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(codec::encode(packet, version, bytes));
    boost::asio::write(client.socket(), boost::asio::buffer(bytes));
}

// Carries neither credentials nor a will; each test adds what it is about before calling send().
codec::ConnectPacket connect_packet(std::string client_id, codec::ProtocolVersion version) {
    codec::ConnectPacket c;
    c.protocol_level = codec::version_level(version);
    c.client_id = std::move(client_id);
    c.keep_alive = 60;
    return c;
}

TEST(HostileClients, ParallelWrongPasswordsAreVerifiedNoMoreOftenThanTheLimitAllows) {
    storage::testing::TestDir dir;
    TestBroker broker;
    ASSERT_TRUE(broker.start(with_accounts(dir)));
    const std::uint16_t port = broker.port(ListenerKind::Tcp);

    // Every CONNECT is on the wire before the first verification can end.
    constexpr int kAttempts = 40;
    // All sockets are opened before the first CONNECT is written, so the second loop has only
    // short writes to do and the attempts really overlap.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kAttempts; ++i) clients.push_back(std::make_unique<RawClient>(port));
    for (int i = 0; i < kAttempts; ++i) {
        // Each attempt has its own client id, so none can take over another's session. The user
        // and the address stay the same, so that all attempts count against one limit.
        auto c = connect_packet("guess-" + std::to_string(i), codec::ProtocolVersion::V5);
        c.username = "alice";
        c.password = codec::SharedBytes::copy_of(std::string_view("guess-" + std::to_string(i)));
        send(*clients[i], c, codec::ProtocolVersion::V5);
    }
    std::map<int, int> answers;  // CONNACK reason -> count
    for (auto& client : clients) {
        auto connack = client->read_packet();
        // A V5 CONNACK is type 0x20, remaining length, acknowledge flags, then the reason, hence
        // index 3 and the size check before it.
        ASSERT_TRUE(connack && connack->size() >= 4 && (*connack)[0] == 0x20);
        // Only totals are kept, because which attempts get verified depends on scheduling.
        ++answers[(*connack)[3]];
    }
    // Of 40 attempts 5 may be verified and 35 must be turned away. A limiter that counted failures
    // only once a verification had ended would let more than 5 through here, as none has ended
    // when the others arrive.
    EXPECT_EQ(answers[kBadUserNameOrPassword], 5) << "verified";
    EXPECT_EQ(answers[kConnectionRateExceeded], kAttempts - 5) << "refused before verification";

    // The right password from the same address is locked out as well.
    RawClient late(port);
    auto c = connect_packet("late", codec::ProtocolVersion::V5);
    c.username = "alice";
    c.password = codec::SharedBytes::copy_of(std::string_view("secret"));
    send(late, c, codec::ProtocolVersion::V5);
    auto connack = late.read_packet();
    ASSERT_TRUE(connack && connack->size() >= 4);
    EXPECT_EQ((*connack)[3], kConnectionRateExceeded);
}

TEST(HostileClients, NamesCannotForgeLogLines) {
    storage::testing::TestDir dir;
    TestBroker broker;
    ASSERT_TRUE(broker.start(with_accounts(dir)));
    log::Capture cap;
    RawClient client(broker.port(ListenerKind::Tcp));
    // The id tries to start a new line with a plausible timestamp and level, and ends in the
    // terminal sequence that clears the screen.
    auto c = connect_packet("c\n2026-01-01T00:00:00Z  INFO forged\x1b[2J", codec::ProtocolVersion::V5);
    c.username = "mallory\r\n WARN forged";
    c.password = codec::SharedBytes::copy_of(std::string_view("x"));
    send(client, c, codec::ProtocolVersion::V5);
    auto connack = client.read_packet();
    ASSERT_TRUE(connack && connack->size() >= 4);
    EXPECT_EQ((*connack)[3], kBadUserNameOrPassword);

    // The doubled backslashes stand for one each: the log has to hold a visible backslash and
    // letter in place of the control character.
    EXPECT_TRUE(cap.any_contains("mallory\\r\\n WARN forged")) << "the failed login names its user, escaped";
    EXPECT_TRUE(cap.any_contains("c\\n2026-01-01T00:00:00Z  INFO forged\\x1b[2J"));
    // Covers every captured line, not just the two found above, since a name may be logged in more
    // than one place.
    for (const log::Event& e : cap.events()) {
        EXPECT_EQ(e.rendered().find_first_of("\r\n\x1b"), std::string::npos) << e.rendered();
    }
}

TEST(HostileClients, WillsOnWildcardTopicsAreRefusedAtConnect) {
    TestBroker broker;
    ASSERT_TRUE(broker.start(testing::loopback_config()));
    // The empty topic has no wildcard but is just as invalid: a topic name needs at least one
    // character.
    for (const std::string topic : {"#", "+", "w/#", ""}) {
        SCOPED_TRACE(topic);
        for (const auto version : {codec::ProtocolVersion::V5, codec::ProtocolVersion::V311}) {
            RawClient client(broker.port(ListenerKind::Tcp));
            auto c = connect_packet("willing", version);
            c.will = codec::WillMessage{topic, codec::SharedBytes::copy_of(std::string_view("w")),
                                        codec::QoS::AtLeastOnce, true, {}};
            send(client, c, version);
            auto answer = client.read_packet();
            if (version == codec::ProtocolVersion::V5) {
                // CONNACK, 3 bytes remaining, no session present, reason 0x90 (Topic Name
                // invalid), no properties. MQTT 3.1.1 has no return code for this, so there the
                // connection just closes without an answer.
                EXPECT_EQ(answer, (std::vector<std::uint8_t>{0x20, 0x03, 0x00, 0x90, 0x00}));
                answer = client.read_packet();
            }
            EXPECT_FALSE(answer) << "closed";
        }
    }
}

class HostileRealClients : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so a machine without these tools
    // reports a skip and not a failure.
    void SetUp() override {
        if (!have("mosquitto_pub") || !have("mosquitto_sub")) GTEST_SKIP() << "mosquitto clients are not installed";
    }
};

TEST_F(HostileRealClients, NoClientWritesTheBrokersSysTopics) {
    TestBroker broker;
    ASSERT_TRUE(broker.start(testing::loopback_config()));
    const std::string address = "-h 127.0.0.1 -p " + std::to_string(broker.port(ListenerKind::Tcp));
    // The single quotes keep the shell from expanding $SYS as a variable.
    const std::string version_topic = "'$SYS/broker/version'";
    const std::string real = run("mosquitto_sub " + address + " -t " + version_topic + " -C 1 -W 5");
    // Without this, two subscribers that both timed out would compare equal at the end and the
    // test would pass having seen nothing.
    ASSERT_FALSE(real.empty());
    for (const std::string version : {"mqttv311", "mqttv5"}) {
        for (const std::string qos : {"0", "1"}) {
            // Published retained, because an accepted message would then replace the stored
            // version and reach the later subscriber. The command's own output is not checked.
            run("mosquitto_pub " + address + " -V " + version + " -q " + qos + " -r -t " + version_topic +
                " -m evil");
        }
    }
    EXPECT_EQ(run("mosquitto_sub " + address + " -t " + version_topic + " -C 1 -W 5"), real);
}

TEST_F(HostileRealClients, ASharedSubscriptionIsAllowedWhereItsFilterIs) {
    storage::testing::TestDir dir;
    TestBroker broker;
    // The rule names only the plain filter, so the subscription below passes only if its
    // "$share/g/" prefix is left out of the match.
    ASSERT_TRUE(broker.start(with_accounts(dir, "user alice topic sensors/# permission readwrite\n")));
    const std::string address =
        "-h 127.0.0.1 -p " + std::to_string(broker.port(ListenerKind::Tcp)) + " -u alice -P secret -V mqttv5";
    // With -d the subscriber reports its SUBACK ("Subscribed (mid: 1): 0")
    // before any message: from then on its subscription is in place (its
    // output is line-buffered to show it at once).
    FILE* sub = ::popen(
        ("timeout 15 stdbuf -oL mosquitto_sub -d " + address + " -i shared -t '$share/g/sensors/#' -C 1 -W 10 2>&1").c_str(), "r");
    ASSERT_TRUE(sub);
    std::string got;
    std::array<char, 256> chunk;
    // A refused or failed subscriber ends its output, and `timeout` bounds a hung one, so this
    // loop cannot wait forever.
    while (std::fgets(chunk.data(), chunk.size(), sub)) {
        got += chunk.data();
        if (std::string_view(chunk.data()).starts_with("Subscribed (mid: 1)")) break;
    }
    // The number after the colon is the granted QoS; a refusal would show a code of 128 or more.
    EXPECT_NE(got.find("Subscribed (mid: 1): 0\n"), std::string::npos) << got;
    const std::string published = run("mosquitto_pub " + address + " -t sensors/t -m 21");
    // Cleared so that the payload is looked for only in what arrives after the publish. With -C 1
    // the subscriber exits after one message, which ends the next loop.
    got.clear();
    while (std::fgets(chunk.data(), chunk.size(), sub)) got += chunk.data();
    ::pclose(sub);
    // The newlines on both sides make 21 a whole line, so digits inside a debug line cannot match.
    EXPECT_NE(got.find("\n21\n"), std::string::npos) << got << published;
}

}  // namespace
}  // namespace quenlo::broker::server
