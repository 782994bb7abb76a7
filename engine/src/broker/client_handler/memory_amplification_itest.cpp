// What a client can make the broker hold in memory, measured as the
// process's resident size: a subscriber that stops reading may cost the
// broker about what it is sent, never a multiple of it. The case sends a
// bounded workload over loopback and compares the resident size before and
// after.

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/client_handler/loopback_acceptor.hpp"
#include "broker/client_handler/raw_client.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

namespace quenlo::broker::client_handler {
namespace {

using namespace std::chrono_literals;
using codec::ProtocolVersion;
using codec::QoS;

constexpr std::size_t kMiB = 1024 * 1024;

// The resident size once the allocators have given back what is free.
std::size_t resident_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t growth_since(std::size_t before) {
    const std::size_t now = resident_bytes();
    return now > before ? now - before : 0;
}

struct Loopback {
    ~Loopback() { broker.ctx.shutdown.trigger(); }
    std::uint16_t port() const { return acceptor->port(); }
    bool wait_subscribed(const std::string& id) {
        for (int i = 0; i < 200 && broker.ctx.router->client_subscription_count(id) == 0; ++i)
            std::this_thread::sleep_for(25ms);
        return broker.ctx.router->client_subscription_count(id) > 0;
    }

    test::TestBroker broker;
    std::unique_ptr<test::LoopbackAcceptor> acceptor = std::make_unique<test::LoopbackAcceptor>(broker);
};

// A small message read in the same block as a large one that nobody takes
// must not keep that block alive while it waits for a stalled subscriber.
TEST(MemoryAmplificationTest, SmallMessagesDoNotPinTheLargeReadBlocksTheyCameIn) {
    Loopback b;
    test::RawClient stalled(b.port(), "stalled", true, 4096);
    stalled.subscribe("small/#", QoS::AtMostOnce);
    ASSERT_TRUE(b.wait_subscribed("stalled"));
    test::RawClient publisher(b.port(), "publisher");
    // Enough to fill what the sockets buffer: the subscriber's channel backs up.
    for (int i = 0; i < 240; ++i) publisher.publish("small/fill", 64 * 1024);
    publisher.publish("sync", 0);
    std::this_thread::sleep_for(300ms);

    const std::size_t before = resident_bytes();
    constexpr int kPairs = 150;
    for (int i = 0; i < kPairs; ++i) {
        publisher.publish("small/x", 2048);
        publisher.publish("big/x", kMiB);  // no subscriber
    }
    // A QoS 1 round trip: everything before it has been routed.
    publisher.publish("sync", 1, QoS::AtLeastOnce, 9);
    publisher.read(4);
    const std::size_t grown = growth_since(before);
    // The messages are 300 KiB; the blocks they came in are 150 MiB and more.
    EXPECT_LT(grown, 48 * kMiB) << "resident size grew by " << grown / kMiB << " MiB";
    stalled.close();
}

}  // namespace
}  // namespace quenlo::broker::client_handler
