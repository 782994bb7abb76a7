// The client against real brokers on loopback: our own broker (in-process)
// and mosquitto (a separate process): QoS 0, 1 and 2 both ways in both
// protocol versions, a retained message, a will, and a reconnection that
// delivers the publishes queued while the broker was down exactly once.
#include "client/mqtt_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "broker/auth_mechanisms/scram/testing/scram_client.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "client/direct/client_state.hpp"
#include "client/direct/direct_connect.hpp"
#include "client/testing/client_exercises.hpp"
#include "client/testing/message_inbox.hpp"
#include "client/testing/mosquitto_broker.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using codec::QoS;
using testing::bytes;
using testing::ClientRuntime;
using testing::exercise_qos_both_ways;
using testing::exercise_retained_and_will;
using testing::MessageInbox;
using testing::options_for;

// Gives each test a fresh in-process broker on loopback and the address to reach it. The port is
// read from the running broker, so it must be asked for after start().
class OwnBroker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start(broker::server::testing::loopback_config()));
        address_ = "mqtt://127.0.0.1:" + std::to_string(broker_.port(broker::server::ListenerKind::Tcp));
    }
    // Declared ahead of the broker and therefore destroyed after it.
    ClientRuntime run_;
    broker::server::testing::TestBroker broker_;
    std::string address_;
};

TEST_F(OwnBroker, QosBothWaysInBothVersions) {
    // The flag is all that differs between the two runs, one for each protocol version.
    exercise_qos_both_ways(run_, address_, true);
    exercise_qos_both_ways(run_, address_, false);
}

TEST_F(OwnBroker, RetainedMessageAndWill) { exercise_retained_and_will(run_, address_); }

TEST_F(OwnBroker, SecondConnectWhileConnectedIsRefused) {
    auto c = MqttClient::with_options(options_for("twice", true));
    ASSERT_TRUE(run_(c.connect_with_options(address_, options_for("twice", true))));
    // The first connection is still open, so this call stops at the connected check and dials
    // nothing.
    auto again = run_(c.connect_with_options(address_, options_for("twice", true)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Already connected");
    // This client never connects, so its publish takes the offline path. QoS 1 alone is not enough
    // to be queued there.
    auto off = MqttClient::with_options(options_for("off", true));
    auto refused = run_(off.publish("t", bytes("x"), {QoS::AtLeastOnce}));
    ASSERT_FALSE(refused);  // clean session: nothing is queued
    EXPECT_EQ(refused.error().to_string(), "Not connected");
}

// The client side of SCRAM-SHA-256 in the enhanced exchange; it remembers
// whether the server proved that it knows the keys too.
class ScramHandler : public direct::AuthHandler {
public:
    ScramHandler(std::string user, std::string password) : scram_(std::move(user), std::move(password), "cl1entn0nce") {}

    asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> initial_response(std::string) override {
        co_return first_message();
    }
    // Called with the server's challenge. The reply is always AuthContinue with the client's final
    // message; a wrong password shows up only when the broker judges that message.
    asio::awaitable<Result<direct::AuthChallengeResponse>> handle_challenge(
        std::string method, std::optional<std::vector<std::uint8_t>> data) override {
        co_return answer(std::move(method), std::move(data));
    }
    // One entry per challenge, so the test can check both the method's name and that exactly one
    // challenge came.
    std::vector<std::string> methods;

private:
    Result<std::optional<std::vector<std::uint8_t>>> first_message() const {
        const std::string first = scram_.client_first();
        return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(first.begin(), first.end()));
    }
    // Apart from the coroutine: GCC 12 mishandles temporaries of a coroutine frame.
    Result<direct::AuthChallengeResponse> answer(std::string method, std::optional<std::vector<std::uint8_t>> data) {
        methods.push_back(std::move(method));
        std::string server_first;
        // A challenge without data leaves the text empty rather than reading an absent value.
        if (data) server_first.assign(data->begin(), data->end());
        const std::string final_message = scram_.client_final(server_first);
        return direct::AuthChallengeResponse(
            direct::AuthContinue{std::vector<std::uint8_t>(final_message.begin(), final_message.end())});
    }

    broker::auth_mechanisms::scram::testing::ScramClient scram_;
};

TEST(ClientEnhancedAuthentication, ScramAgainstOurBroker) {
    // The process id keeps test runs that go on at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("quenlo_client_scram_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the credential file is
    // complete before the broker starts.
    std::ofstream(dir / "scram") << broker::auth_mechanisms::scram::testing::credential_line("alice", "s3cret", "saltsalt", 4096)
                                 << "\n";
    auto config = broker::server::testing::loopback_config();
    // Anonymous access is off, so that the plain client at the end is refused for lack of the
    // exchange.
    config.auth_config.allow_anonymous = false;
    config.auth_config.auth_method = broker::config::AuthMethod::ScramSha256;
    config.auth_config.scram_file = dir / "scram";
    broker::server::testing::TestBroker broker;
    ASSERT_TRUE(broker.start(config));
    const std::string address = "mqtt://127.0.0.1:" + std::to_string(broker.port(broker::server::ListenerKind::Tcp));
    ClientRuntime run;

    auto scram_options = [](const std::string& id) {
        auto o = options_for(id, true);
        o.authentication_method = "SCRAM-SHA-256";
        return o;
    };
    struct Case {
        const char* password;
        bool accepted;
    };
    for (const Case c : {Case{"s3cret", true}, Case{"wrong", false}}) {
        SCOPED_TRACE(c.password);
        auto handler = std::make_shared<ScramHandler>("alice", c.password);
        auto client = MqttClient::with_options(scram_options("scram-client"));
        client.set_auth_handler(handler);
        auto connected = run(client.connect_with_options(address, scram_options("scram-client")));
        // Holds for both passwords. The server cannot tell them apart before the client's final
        // message, so the wrong one also gets its single challenge and is refused afterwards.
        EXPECT_EQ(handler->methods, std::vector<std::string>{"SCRAM-SHA-256"});
        ASSERT_EQ(connected.has_value(), c.accepted) << (connected ? "" : connected.error().to_string());
        if (!c.accepted) continue;
        MessageInbox inbox;
        // A message sent to the client's own subscription shows that the session works after the
        // exchange, beyond the connect being accepted.
        ASSERT_TRUE(run(client.subscribe("scram/#", {QoS::AtLeastOnce}, inbox.callback())));
        ASSERT_TRUE(run(client.publish("scram/x", bytes("in"), {QoS::AtLeastOnce})));
        EXPECT_EQ(inbox.wait_for(1).size(), 1u);
        run(client.disconnect());
    }
    // Without the exchange the broker lets nobody in.
    auto plain = MqttClient::with_options(options_for("plain", true));
    EXPECT_FALSE(run(plain.connect_with_options(address, options_for("plain", true))));
    std::filesystem::remove_all(dir);
}

// Runs through an outage in a fixed order: connect and subscribe, stop the broker, wait until the
// client has noticed, fill the queue, then start another broker on the same port. The client must
// reconnect without being told to and deliver each queued message once.
TEST(ClientReconnection, QueuedPublishesArriveOnceAfterTheBrokerReturns) {
    ClientRuntime run;
    auto first = std::make_unique<broker::server::testing::TestBroker>();
    ASSERT_TRUE(first->start(broker::server::testing::loopback_config()));
    const auto port = first->port(broker::server::ListenerKind::Tcp);
    const std::string address = "mqtt://127.0.0.1:" + std::to_string(port);

    MessageInbox inbox;
    ConnectOptions o("persistent");
    // Without this publish() would refuse the messages below with "Not connected" instead of
    // queueing them.
    o.clean_start = false;
    o.session_expiry_interval = 300;
    // Short delays, at most 200 ms between tries, keep the wait for the reconnection small.
    o.reconnect.initial_delay = 50ms;
    o.reconnect.max_delay = 200ms;
    // Three is the number of messages queued below, so the fourth one meets a full queue.
    o.session_limits.max_queued_messages = 3;
    auto client = MqttClient::with_options(o);
    ASSERT_TRUE(run(client.connect_with_options(address, o)));
    // Subscribed only once in this test. The client sends the filter again by itself after the
    // reconnection, which the queued messages need to come back here.
    ASSERT_TRUE(run(client.subscribe("r/#", {QoS::AtLeastOnce}, inbox.callback())));

    first->stop();
    // Publishing before the client has noticed the loss would take the connected path and queue
    // nothing, so the test polls for up to 10 s first.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client.is_connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(client.is_connected());
    // A set drops equal values, so a size of 3 proves that the queued messages got different
    // identifiers.
    std::set<std::uint16_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto queued = run(client.publish("r/" + std::to_string(i), bytes("q" + std::to_string(i)), {QoS::AtLeastOnce}));
        ASSERT_TRUE(queued) << queued.error().to_string();
        ids.insert(**queued);
    }
    EXPECT_EQ(ids.size(), 3u);
    auto full = run(client.publish("r/x", bytes("over"), {QoS::AtLeastOnce}));  // the queue holds 3
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().to_string(), "Invalid state: Offline queue full");

    auto config = broker::server::testing::loopback_config();
    // The client retries the address it was given, so the new broker has to listen on the old
    // port.
    config.bind_addresses = {broker::config::SocketAddress::v4({127, 0, 0, 1}, port)};
    broker::server::testing::TestBroker second;
    ASSERT_TRUE(second.start(config));
    auto got = inbox.wait_for(3, 20s);
    ASSERT_EQ(got.size(), 3u);
    // Anything else would have come by now: a second round trip after them.
    ASSERT_TRUE(run(client.publish("r/end", bytes("end"), {QoS::AtLeastOnce})));
    got = inbox.wait_for(4);
    ASSERT_EQ(got.size(), 4u);
    // A multiset keeps duplicates, so a message delivered twice would show. The order of arrival
    // is not checked.
    std::multiset<std::string> payloads;
    for (const auto& m : got) payloads.insert(m.payload);
    EXPECT_EQ(payloads, (std::multiset<std::string>{"q0", "q1", "q2", "end"}));
    run(client.disconnect());
}

// Runs the same exercises against a mosquitto process. Where that program is not installed the
// tests are skipped, not failed, since skipping in SetUp() keeps the test body from running.
class Mosquitto : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::find_mosquitto().empty()) GTEST_SKIP() << "mosquitto is not installed";
        ASSERT_TRUE(broker_.start());
        address_ = "mqtt://127.0.0.1:" + std::to_string(broker_.port());
    }
    ClientRuntime run_;
    testing::MosquittoBroker broker_;
    std::string address_;
};

// Mosquitto does not share our broker's code, so a misreading of the protocol common to our client
// and our broker can show here.
TEST_F(Mosquitto, QosBothWaysInBothVersions) {
    exercise_qos_both_ways(run_, address_, true);
    exercise_qos_both_ways(run_, address_, false);
}

TEST_F(Mosquitto, RetainedMessageAndWill) { exercise_retained_and_will(run_, address_); }

}  // namespace
}  // namespace quenlo::client
