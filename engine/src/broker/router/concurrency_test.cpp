// Many threads subscribing, unsubscribing, registering, reloading settings
// and routing at once: no subscription may be lost or revived, a
// subscription that exists throughout receives every message routed to it,
// a slot freed and reused never carries a message to its next client, and
// racing registrations of one identifier leave exactly one connection.
// scripts/tsan.sh runs this file under ThreadSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "broker/router/message_router.hpp"
#include "broker/router/test_outbox.hpp"
#include "broker/storage/broker_storage.hpp"

namespace quenlo::broker::router {
namespace {

using codec::QoS;

std::string writer_filter(int w, int i) {
    switch (i % 3) {
        case 0: return "w/" + std::to_string(w) + "/" + std::to_string(i);
        case 1: return "common/" + std::to_string(i) + "/+";
        default: return "$share/g" + std::to_string(i % 5) + "/common/" + std::to_string(i);
    }
}

// Without storage, and with the memory backend holding the retained set and
// the queues of the subscribers that are away.
class RouterConcurrency : public ::testing::TestWithParam<bool> {};

TEST_P(RouterConcurrency, ConcurrentWritersLoseNoSubscription) {
    constexpr int kWriters = 6;
    constexpr int kFiltersPerWriter = 120;
    constexpr int kRetainedTopics = 20;
    std::shared_ptr<storage::BrokerStorage> storage;
    if (GetParam()) storage = std::make_shared<storage::BrokerStorage>(std::make_unique<storage::MemoryBackend>());
    MessageRouter router(storage);
    std::vector<std::shared_ptr<test::RecordingOutbox>> boxes;
    for (int w = 0; w < kWriters; ++w) boxes.push_back(std::make_shared<test::RecordingOutbox>(64));

    // Subscribed before the churn starts and never touched: it must see
    // every message routed to its topic, whatever the writers do meanwhile.
    auto steady = std::make_shared<test::RecordingOutbox>();
    router.register_client("steady", steady);
    SubscribeRequest s;
    s.client_id = "steady";
    s.filter = "steady/+";
    s.qos = QoS::AtLeastOnce;
    ASSERT_TRUE(router.subscribe(s));

    for (int t = 0; t < kRetainedTopics; ++t)
        (void)router.route(test::publish("retained/" + std::to_string(t), "first", QoS::AtMostOnce, true), std::nullopt,
                           false);

    std::atomic<bool> writers_done{false};
    std::atomic<std::uint64_t> routed{0}, routed_to_steady{0}, replays{0};
    std::vector<std::thread> writers, others;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string client = "writer-" + std::to_string(w);
            router.register_client(client, boxes[w]);
            for (int i = 0; i < kFiltersPerWriter; ++i) {
                SubscribeRequest r;
                r.client_id = client;
                r.qos = (i % 2) ? QoS::AtLeastOnce : QoS::AtMostOnce;
                r.filter = writer_filter(w, i);
                ASSERT_TRUE(router.subscribe(r));
                if (i % 4 == 0) {
                    ASSERT_TRUE(router.unsubscribe(client, r.filter, std::nullopt));
                }
            }
            // Clients coming and going while the others write.
            for (int k = 0; k < 15; ++k) {
                const std::string visitor = client + "-visitor-" + std::to_string(k);
                router.register_client(visitor, std::make_shared<test::RecordingOutbox>(4));
                SubscribeRequest r;
                r.client_id = visitor;
                r.filter = (k % 2) ? "common/#" : "steady/x";
                r.qos = QoS::AtLeastOnce;  // queued while the visitor is away
                ASSERT_TRUE(router.subscribe(r));
                // Some go away keeping their subscription, come back and then leave for good.
                const bool keep = k % 3 == 0;
                router.unregister_client(visitor, keep);
                if (keep) {
                    router.register_client(visitor, std::make_shared<test::RecordingOutbox>(4));
                    router.unregister_client(visitor, false);
                }
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        others.emplace_back([&, r] {
            std::uint64_t n = 0, to_steady = 0;
            while (!writers_done.load()) {
                std::string topic;
                bool retain = false;
                switch (n % 4) {
                    case 0: topic = "common/" + std::to_string(n % kFiltersPerWriter) + "/x"; break;
                    case 1: topic = "w/" + std::to_string(r) + "/" + std::to_string(n % kFiltersPerWriter); break;
                    case 2: topic = "steady/" + std::to_string(n % 7); ++to_steady; break;
                    default: topic = "retained/" + std::to_string(n / 4 % kRetainedTopics); retain = true; break;
                }
                (void)router.route(test::publish(topic, "p", (n % 3) ? QoS::AtMostOnce : QoS::AtLeastOnce, retain),
                                   std::nullopt, false);
                ++n;
            }
            routed += n;
            routed_to_steady += to_steady;
        });
    }
    // A configuration reload flipping the per-subscriber rules on and off,
    // and a subscriber replaying retained messages.
    others.emplace_back([&] {
        for (int k = 0; !writers_done.load(); ++k) {
            router.set_echo_suppression_key(k % 2 ? std::optional<std::string>("x-origin") : std::nullopt);
            router.set_max_outbound_rate(k % 3 ? 0 : 1'000'000'000);
            std::this_thread::yield();
        }
        router.set_echo_suppression_key(std::nullopt);
        router.set_max_outbound_rate(0);
    });
    others.emplace_back([&] {
        while (!writers_done.load()) {
            replays += router.retained_matching("retained/#").size();
            (void)router.has_retained("retained/1");
            (void)router.retained_count();
        }
    });
    for (auto& t : writers) t.join();
    writers_done = true;
    for (auto& t : others) t.join();

    // Every writer holds exactly the filters it did not drop.
    std::size_t expected_records = 1;  // steady's
    for (int w = 0; w < kWriters; ++w) {
        const std::string client = "writer-" + std::to_string(w);
        std::size_t kept = 0;
        for (int i = 0; i < kFiltersPerWriter; ++i) {
            if (i % 4 == 0) continue;
            ++kept;
            std::string filter = writer_filter(w, i);
            if (filter.starts_with("$share/")) filter = filter.substr(filter.find('/', 7) + 1);
            EXPECT_TRUE(router.client_has_subscription(client, filter)) << client << " " << filter;
        }
        EXPECT_EQ(router.client_subscription_count(client), kept) << client;
        expected_records += kept;
    }
    std::size_t records = 0;
    const auto state = router.registry().snapshot();
    state->index.for_each_entry([&](const FilterEntry& e) { records += e.records().size(); });
    EXPECT_EQ(records, expected_records) << "no visitor record survived, no writer record was lost";
    EXPECT_GT(routed.load(), 0u);
    EXPECT_EQ(steady->count(), routed_to_steady.load()) << "a standing subscription missed messages";
    EXPECT_EQ(router.retained_count(), static_cast<std::size_t>(kRetainedTopics));

    // A message to a kept filter reaches its writer.
    boxes[3]->clear();
    (void)router.route(test::publish("w/3/3"), std::nullopt, false);
    EXPECT_EQ(boxes[3]->count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Storage, RouterConcurrency, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MemoryBackend" : "NoStorage"; });

// Clients come and go (for good, keeping their subscription, or taken over)
// while messages are routed to each one's own topic, so slots are freed and
// given to other clients under the routers' feet: a message routed with an
// older snapshot must never reach whoever holds the slot now.
TEST(RouterSlotReuse, AMessageNeverReachesTheNextClientInASlot) {
    constexpr int kChurners = 3;
    constexpr int kIds = 24;  // per churner, reused
    constexpr int kRounds = 300;
    MessageRouter router;
    struct Connection {
        std::string client_id;
        std::shared_ptr<test::RecordingOutbox> box;
    };
    std::vector<std::vector<Connection>> connections(kChurners);
    // Each churner's current round: the routers aim at the clients in flux.
    std::array<std::atomic<int>, kChurners> round{};
    auto id_of = [](int churner, int i) { return "c" + std::to_string(churner) + "-" + std::to_string(i * 7 % kIds); };
    std::atomic<bool> done{false};
    std::vector<std::thread> churners, routers;
    for (int t = 0; t < kChurners; ++t) {
        churners.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                round[t].store(i);
                const std::string id = id_of(t, i);
                auto box = std::make_shared<test::RecordingOutbox>();
                connections[t].push_back({id, box});
                router.register_client(id, box);
                SubscribeRequest r;
                r.client_id = id;
                r.filter = "own/" + id;
                r.qos = (i % 2) ? QoS::AtLeastOnce : QoS::AtMostOnce;
                ASSERT_TRUE(router.subscribe(r).has_value());
                switch (i % 3) {
                    case 0: router.unregister_client(id, false); break;
                    case 1: router.unregister_client(id, true); break;
                    default: break;  // taken over by its next connection
                }
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        routers.emplace_back([&, r] {
            for (std::uint64_t n = 0; !done.load(); ++n) {
                const int t = static_cast<int>(n % kChurners);
                const std::string id = id_of(t, std::max(0, round[t].load() - static_cast<int>(n / 3 % 2)));
                (void)router.route(test::publish("own/" + id, "p", (n + r) % 2 ? QoS::AtLeastOnce : QoS::AtMostOnce),
                                   std::nullopt, false);
            }
        });
    }
    for (auto& t : churners) t.join();
    done = true;
    for (auto& t : routers) t.join();

    std::size_t delivered = 0;
    for (const auto& list : connections) {
        for (const Connection& c : list) {
            for (const OutgoingMessage& m : c.box->messages()) {
                EXPECT_EQ(m.body->topic.view(), "own/" + c.client_id);
                ++delivered;
            }
        }
    }
    EXPECT_GT(delivered, 0u);
}

// Racing registrations of one identifier, each taking over the one before,
// and half of them leaving again: once, with the client subscribed before the
// race (the routing state knows it throughout); once, with its subscription
// made in the middle of the race, which moves whichever connection is current
// into the routing state.
class RouterRegistrationRace : public ::testing::TestWithParam<bool> {};

TEST_P(RouterRegistrationRace, RacingRegistrationsOfOneIdentifierLeaveOneConnection) {
    const bool subscribed_first = GetParam();
    constexpr int kThreads = 6;
    constexpr int kRounds = 150;
    MessageRouter router;
    SubscribeRequest s;
    s.client_id = "same";
    s.filter = "same/t";
    s.qos = QoS::AtLeastOnce;
    if (subscribed_first) {
        ASSERT_TRUE(router.subscribe(s));
    }

    struct Connection {
        std::shared_ptr<test::RecordingOutbox> box = std::make_shared<test::RecordingOutbox>();
        bool unregistered = false;
        bool taken_over() const { return box->takeovers() > 0; }
    };
    std::vector<std::unique_ptr<Connection>> connections(kThreads * kRounds);
    for (auto& c : connections) c = std::make_unique<Connection>();

    std::atomic<bool> done{false};
    std::atomic<int> registered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Connection& c = *connections[t * kRounds + i];
                const RegistrationId id = router.register_client("same", c.box);
                registered.fetch_add(1);
                // A connection that ends only leaves the router if it was not taken over meanwhile.
                if (i % 2) c.unregistered = router.registry().unregister_client("same", true, id);
            }
        });
    }
    std::thread publisher([&] {
        bool subscribed = subscribed_first;
        while (!done.load()) {
            if (!subscribed && registered.load() >= kThreads * kRounds / 2) subscribed = router.subscribe(s).has_value();
            (void)router.route(test::publish("same/t", "p", QoS::AtLeastOnce), std::nullopt, false);
            (void)router.is_connected("same");
        }
        if (!subscribed) {
            ASSERT_TRUE(router.subscribe(s));
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    publisher.join();

    std::vector<Connection*> live;
    for (auto& c : connections) {
        EXPECT_FALSE(c->taken_over() && c->unregistered) << "a taken-over connection removed its successor";
        if (!c->taken_over() && !c->unregistered) live.push_back(c.get());
    }
    ASSERT_LE(live.size(), 1u);
    EXPECT_EQ(router.is_connected("same"), live.size() == 1);
    EXPECT_EQ(router.client_subscription_count("same"), 1u) << "the subscription outlives every take-over";

    for (auto& c : connections) c->box->clear();
    (void)router.route(test::publish("same/t", "p", QoS::AtLeastOnce), std::nullopt, false);
    std::size_t receivers = 0;
    for (auto& c : connections) receivers += c->box->count();
    EXPECT_EQ(receivers, live.size());
    if (live.size() == 1) {
        EXPECT_EQ(live[0]->box->count(), 1u) << "the message goes to the surviving connection";
    }
}

INSTANTIATE_TEST_SUITE_P(SubscribedBeforeOrDuring, RouterRegistrationRace, ::testing::Bool());

}  // namespace
}  // namespace quenlo::broker::router
