// The whole broker with its real connection handling and real clients on
// loopback: mosquitto_pub/mosquitto_sub over TCP at every QoS and both
// protocol versions, retained messages, and the $SYS topics.
#include "broker/server/mqtt_broker.hpp"
#include "broker/server/testing/shell_commands.hpp"
#include "broker/server/testing/test_broker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quenlo::broker::server {
namespace {

using namespace std::chrono_literals;
using testing::TestBroker;

using testing::have;
using testing::run;

// The output's lines in order, for subscriptions whose retained messages
// arrive in no set order.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A mosquitto_sub whose output is read line by line while it runs, so the
// test knows its subscription is in place once it has printed a retained
// message.
class Subscriber {
public:
    explicit Subscriber(const std::string& args) : pipe_(::popen(("timeout 15 mosquitto_sub " + args).c_str(), "r")) {}
    ~Subscriber() {
        if (pipe_) ::pclose(pipe_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::optional<std::string> line() {
        std::array<char, 512> chunk;
        if (!pipe_ || !std::fgets(chunk.data(), chunk.size(), pipe_)) return std::nullopt;
        std::string text(chunk.data());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string rest() {
        std::string out;
        while (auto l = line()) out += *l + "\n";
        return out;
    }

private:
    FILE* pipe_;
};

class BrokerClients : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("mosquitto_pub") || !have("mosquitto_sub")) GTEST_SKIP() << "mosquitto clients are not installed";
        BrokerOptions options;
        options.sys_interval = 50ms;  // the counters follow the fixed facts at once
        ASSERT_TRUE(broker_.start(testing::loopback_config(), options));
        address_ = "-h 127.0.0.1 -p " + std::to_string(broker_.port(ListenerKind::Tcp));
    }

    std::string pub(const std::string& args) { return run("mosquitto_pub " + address_ + " " + args); }

    TestBroker broker_;
    std::string address_;
};

TEST_F(BrokerClients, MessagesFlowAtEveryQosAndVersion) {
    for (const std::string version : {"mqttv311", "mqttv5"}) {
        for (int qos = 0; qos <= 2; ++qos) {
            const std::string q = std::to_string(qos);
            const std::string topic = "flow/" + version + "/" + q;
            SCOPED_TRACE(topic);
            // The retained marker is the first thing the subscriber prints:
            // once it has, its subscription is live.
            EXPECT_EQ(pub("-V " + version + " -q 1 -r -t " + topic + " -m ready"), "");
            Subscriber sub(address_ + " -V " + version + " -q " + q + " -t " + topic + " -C 4 -W 10");
            ASSERT_EQ(sub.line(), "ready");
            for (int i = 1; i <= 3; ++i) {
                EXPECT_EQ(pub("-V " + version + " -q " + q + " -t " + topic + " -m m" + std::to_string(i)), "");
            }
            EXPECT_EQ(sub.rest(), "m1\nm2\nm3\n");
        }
    }
}

TEST_F(BrokerClients, RetainedMessageIsReplacedAndCleared) {
    pub("-q 1 -r -t keep/a -m first");
    pub("-q 2 -r -t keep/a -m second");
    pub("-q 0 -r -t keep/b -m other");
    EXPECT_EQ(sorted_lines(run("mosquitto_sub " + address_ + " -t keep/# -C 2 -W 5 -v")),
              (std::vector<std::string>{"keep/a second", "keep/b other"}));

    pub("-q 1 -r -t keep/a -n");  // an empty retained message clears the topic
    EXPECT_EQ(run("mosquitto_sub " + address_ + " -t keep/# -C 1 -W 5 -v"), "keep/b other\n");
}

TEST_F(BrokerClients, SysTopicsShowTheBrokerAndItsCounters) {
    pub("-q 1 -r -t counted -m x");
    const std::vector<std::string> topics = {
        "version",       "implementation",         "protocol_version", "uptime",
        "clients/connected", "clients/total",      "clients/maximum",  "messages/sent",
        "messages/received", "messages/publish/sent", "messages/publish/received", "bytes/sent",
        "bytes/received",    "retained/count",     "subscriptions/count"};
    // What a new subscriber finds retained: the fixed facts at once, the
    // counters from the next tick on.
    std::vector<std::string> seen;
    for (int attempt = 0; attempt < 20 && seen.size() < topics.size(); ++attempt) {
        seen.clear();
        for (const std::string& line : sorted_lines(run("mosquitto_sub " + address_ + " -t '$SYS/#' --retained-only -W 2 -v"))) {
            if (line.rfind("$SYS/broker/", 0) == 0) seen.push_back(line.substr(12, line.find(' ') - 12));
        }
    }
    std::vector<std::string> expected = topics;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    // "#" alone never matches "$" topics.
    EXPECT_EQ(run("mosquitto_sub " + address_ + " -t '#' -C 1 -W 2 -v"), "counted x\n");
}

}  // namespace
}  // namespace quenlo::broker::server
