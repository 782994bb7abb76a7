// Many threads subscribing, unsubscribing, registering and routing at once:
// no subscription may be lost or revived, and routing must keep working on
// whatever snapshot it loaded. Run under ThreadSanitizer too (VANTREL_TSAN).

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "broker/router/message_router.hpp"
#include "broker/router/test_outbox.hpp"

namespace quenlo::broker::router {
namespace {

using codec::QoS;

TEST(RouterConcurrency, ConcurrentWritersLoseNoSubscription) {
    constexpr int kWriters = 8;
    constexpr int kFiltersPerWriter = 150;
    MessageRouter router;
    std::vector<std::shared_ptr<test::RecordingOutbox>> boxes;
    for (int w = 0; w < kWriters; ++w) boxes.push_back(std::make_shared<test::RecordingOutbox>(64));

    std::atomic<bool> writers_done{false};
    std::atomic<std::uint64_t> routed{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string client = "writer-" + std::to_string(w);
            router.register_client(client, boxes[w], {});
            for (int i = 0; i < kFiltersPerWriter; ++i) {
                SubscribeRequest r;
                r.client_id = client;
                r.qos = (i % 2) ? QoS::AtLeastOnce : QoS::AtMostOnce;
                // Exact, wildcard and shared filters, some shared between writers.
                switch (i % 3) {
                    case 0: r.filter = "w/" + std::to_string(w) + "/" + std::to_string(i); break;
                    case 1: r.filter = "common/" + std::to_string(i) + "/+"; break;
                    default: r.filter = "$share/g" + std::to_string(i % 5) + "/common/" + std::to_string(i); break;
                }
                ASSERT_TRUE(router.subscribe(r));
                // Every fourth filter is dropped again right away.
                if (i % 4 == 0) {
                    ASSERT_TRUE(router.unsubscribe(client, r.filter, std::nullopt));
                }
            }
            // Clients coming and going while the others write.
            for (int k = 0; k < 20; ++k) {
                const std::string visitor = client + "-visitor-" + std::to_string(k);
                router.register_client(visitor, std::make_shared<test::RecordingOutbox>(4), {});
                SubscribeRequest r;
                r.client_id = visitor;
                r.filter = "common/#";
                ASSERT_TRUE(router.subscribe(r));
                router.unregister_client(visitor, false);
            }
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            std::uint64_t n = 0;
            while (!writers_done.load()) {
                const std::string topic = (n % 2) ? "common/" + std::to_string(n % kFiltersPerWriter) + "/x"
                                                  : "w/" + std::to_string(r) + "/" + std::to_string(n % kFiltersPerWriter);
                (void)router.route(test::publish(topic, "p", (n % 3) ? QoS::AtMostOnce : QoS::AtLeastOnce),
                                   std::nullopt, false);
                ++n;
            }
            routed += n;
        });
    }
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    writers_done = true;
    for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

    // Every writer holds exactly the filters it did not drop.
    std::size_t expected_records = 0;
    for (int w = 0; w < kWriters; ++w) {
        const std::string client = "writer-" + std::to_string(w);
        std::size_t kept = 0;
        for (int i = 0; i < kFiltersPerWriter; ++i) {
            if (i % 4 == 0) continue;
            ++kept;
            const std::string filter = (i % 3 == 0)   ? "w/" + std::to_string(w) + "/" + std::to_string(i)
                                       : (i % 3 == 1) ? "common/" + std::to_string(i) + "/+"
                                                      : "common/" + std::to_string(i);
            EXPECT_TRUE(router.client_has_subscription(client, filter)) << client << " " << filter;
        }
        EXPECT_EQ(router.client_subscription_count(client), kept) << client;
        expected_records += kept;
    }
    std::size_t records = 0;
    const auto state = router.registry().snapshot();
    auto count = [&](const std::string&, const FilterEntryPtr& e) { records += e->records().size(); };
    state->index.exact().for_each(count);
    state->index.wildcard().for_each(count);
    EXPECT_EQ(records, expected_records) << "no visitor record survived, no writer record was lost";
    EXPECT_GT(routed.load(), 0u);

    // A message to a kept filter reaches its writer.
    boxes[3]->clear();
    (void)router.route(test::publish("w/3/3"), std::nullopt, false);
    EXPECT_EQ(boxes[3]->count(), 1u);
}

}  // namespace
}  // namespace quenlo::broker::router
