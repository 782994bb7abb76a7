// The whole broker gives its heap back once a client with many subscriptions
// has left: one connection going, with no message traffic, is what the
// connection count and the message counters never show. Under the sanitizers
// the trim itself frees nothing (they bring their own allocator), so what is
// checked here is that the broker decides to trim; what that gives back is
// checked on the Release program by interop/subscription_churn_check.py.
#include "broker/server/log_target.hpp"
#include "broker/server/memory_release.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlo::broker::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestBroker;

// One MQTT 3.1.1 SUBSCRIBE of "churn/{i}/+" at QoS 1, packet identifier i + 1.
void append_subscribe(std::vector<std::uint8_t>& out, std::uint32_t i) {
    const std::string filter = "churn/" + std::to_string(i) + "/+";
    const auto id = static_cast<std::uint16_t>(i % 65535 + 1);
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(2 + 2 + filter.size() + 1));
    out.push_back(static_cast<std::uint8_t>(id >> 8));
    out.push_back(static_cast<std::uint8_t>(id));
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(filter.size()));
    out.insert(out.end(), filter.begin(), filter.end());
    out.push_back(1);
}

// Makes `count` subscriptions, a window of SUBSCRIBE packets at a time, and
// reads every SUBACK (5 bytes each). False when the broker refused one.
bool subscribe_many(RawClient& client, std::uint32_t count) {
    constexpr std::uint32_t kWindow = 500;
    for (std::uint32_t first = 0; first < count; first += kWindow) {
        const std::uint32_t n = std::min(kWindow, count - first);
        std::vector<std::uint8_t> packets;
        for (std::uint32_t i = first; i < first + n; ++i) append_subscribe(packets, i);
        boost::asio::write(client.socket(), boost::asio::buffer(packets));
        std::vector<std::uint8_t> acks(5 * n);
        boost::system::error_code ec;
        boost::asio::read(client.socket(), boost::asio::buffer(acks), ec);
        if (ec) return false;
        for (std::uint32_t k = 0; k < n; ++k) {
            if (acks[5 * k] != 0x90 || acks[5 * k + 4] != 1) return false;
        }
    }
    return true;
}

bool trimmed(const log::Capture& logs) {
    for (const auto& e : logs.events()) {
        if (e.level == log::Level::Debug && e.target == kTarget && e.message.starts_with("Heap trimmed")) return true;
    }
    return false;
}

TEST(MemoryRelease, HeapIsTrimmedOnceAClientWithManySubscriptionsHasLeft) {
    log::Capture logs;
    TestBroker broker;
    ASSERT_TRUE(broker.start(testing::loopback_config()));
    {
        RawClient client(broker.port(ListenerKind::Tcp));
        client.send_connect("churn", false);  // MQTT 3.1.1, clean session: its subscriptions go with it
        const auto connack = client.read_packet();
        ASSERT_TRUE(connack && (*connack)[0] == 0x20);
        // Just past what a trim asks for: the connection count drops by one
        // and no message flows, so nothing else can set it off.
        ASSERT_TRUE(subscribe_many(client, TrimPolicy::kDefaultRemovedRecords + 500));
        EXPECT_FALSE(trimmed(logs)) << "nothing was freed yet";
    }  // closed without DISCONNECT: the broker removes the subscriptions
    EXPECT_TRUE(testing::eventually([&] { return trimmed(logs); }, 15s))
        << "no trim after 10 500 subscription records were removed";
}

}  // namespace
}  // namespace quenlo::broker::server
