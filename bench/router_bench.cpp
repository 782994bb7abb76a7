// Routing cost: one PUBLISH to 1, 100 and 10 000 subscribers (fast path for
// simple QoS 0 subscriptions, full path for QoS 1 ones), and one PUBLISH
// matched against 100 000 subscriptions, a third of them wildcards; and
// subscription changes (into a large index, and to one popular filter).
// "msgs/s" is routed messages per second; "time/copy" the time per
// delivered copy (in seconds, with SI prefix: 9n = 9 ns). The counting outbox stands for a channel that always has
// room, so the figures are the router's own; the channel variant adds a real
// bounded channel, drained after each message.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "broker/client_handler/channel_outbox.hpp"
#include "broker/router/message_router.hpp"
#include "log/log.hpp"

namespace {

using namespace quenlo;

// Registration and subscription events would drown the figures.
const bool kQuiet = (log::set_filter("warn"), true);
using broker::router::MessageRouter;
using broker::router::OutgoingMessage;
using broker::router::SubscribeRequest;

struct CountingOutbox final : broker::router::ClientOutbox {
    broker::router::SendResult try_send(OutgoingMessage&) override {
        count.fetch_add(1, std::memory_order_relaxed);
        return broker::router::SendResult::Sent;
    }
    std::atomic<std::uint64_t> count{0};
};

codec::PublishPacket make_publish(std::string topic, codec::QoS qos) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    p.payload = codec::SharedBytes::copy_of(std::string_view("{\"temperature\":21.5,\"unit\":\"C\"}"));
    p.qos = qos;
    if (qos != codec::QoS::AtMostOnce) p.packet_id = 1;
    p.properties.add_user_property("x-mqtt-client-id", "publisher");
    return p;
}

void subscribe(MessageRouter& router, const std::string& client, const std::string& filter, codec::QoS qos) {
    SubscribeRequest r;
    r.client_id = client;
    r.filter = filter;
    r.qos = qos;
    (void)router.subscribe(r);
}

void report(benchmark::State& state, std::uint64_t delivered) {
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["copies"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
    state.counters["time/copy"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One topic, N subscribers of it.
void fan_out(benchmark::State& state, codec::QoS qos) {
    const int n = static_cast<int>(state.range(0));
    MessageRouter router;
    auto outbox = std::make_shared<CountingOutbox>();
    for (int i = 0; i < n; ++i) {
        const std::string id = "client-" + std::to_string(i);
        router.register_client(id, outbox);
        subscribe(router, id, "plant/line-7/sensor/temperature", qos);
    }
    const codec::PublishPacket message = make_publish("plant/line-7/sensor/temperature", qos);
    for (auto _ : state) {
        auto writes = router.route(message, std::string_view("publisher"), false);
        benchmark::DoNotOptimize(writes);
    }
    report(state, outbox->count.load());
}

void BM_FanOutFastPath(benchmark::State& state) { fan_out(state, codec::QoS::AtMostOnce); }
void BM_FanOutFullPath(benchmark::State& state) { fan_out(state, codec::QoS::AtLeastOnce); }
BENCHMARK(BM_FanOutFastPath)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_FanOutFullPath)->Arg(1)->Arg(100)->Arg(10000);

// The same fan-out into real bounded channels, each drained after every message.
void BM_FanOutIntoChannels(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    using Channel = runtime::Channel<OutgoingMessage>;
    MessageRouter router;
    std::vector<Channel::Receiver> receivers;
    for (int i = 0; i < n; ++i) {
        auto [tx, rx] = Channel::create(1024);
        const std::string id = "client-" + std::to_string(i);
        auto signals = std::make_shared<broker::client_handler::ConnectionSignals>();
        router.register_client(id, std::make_shared<broker::client_handler::ChannelOutbox>(tx, std::move(signals)));
        subscribe(router, id, "plant/line-7/sensor/temperature", codec::QoS::AtMostOnce);
        receivers.push_back(std::move(rx));
    }
    const codec::PublishPacket message = make_publish("plant/line-7/sensor/temperature", codec::QoS::AtMostOnce);
    std::vector<OutgoingMessage> batch;
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        auto writes = router.route(message, std::string_view("publisher"), false);
        benchmark::DoNotOptimize(writes);
        for (auto& rx : receivers) {
            delivered += rx.try_receive_many(batch, 64);
            batch.clear();
        }
    }
    report(state, delivered);
}
BENCHMARK(BM_FanOutIntoChannels)->Arg(100)->Arg(10000);

// 100 000 subscriptions of 20 000 devices: per device an exact status topic,
// "+" and "#" wildcards and a shared group. Each message goes to a random
// device topic that matches a handful of them.
void BM_MatchAmong100kSubscriptions(benchmark::State& state) {
    MessageRouter router;
    auto outbox = std::make_shared<CountingOutbox>();
    constexpr int kDevices = 20000;
    for (int d = 0; d < kDevices; ++d) {
        const std::string dev = "dev-" + std::to_string(d);
        const std::string id = "c-" + dev;
        router.register_client(id, outbox);
        subscribe(router, id, "site/" + dev + "/status", codec::QoS::AtMostOnce);
        subscribe(router, id, "site/" + dev + "/+/temperature", codec::QoS::AtMostOnce);
        subscribe(router, id, "site/" + dev + "/config/#", codec::QoS::AtLeastOnce);
        subscribe(router, id, "alerts/+/" + dev, codec::QoS::AtLeastOnce);
        subscribe(router, id, "$share/workers/site/" + dev + "/events", codec::QoS::AtLeastOnce);
    }
    subscribe(router, "monitor", "site/+/+/temperature", codec::QoS::AtMostOnce);
    router.register_client("monitor", outbox);
    std::vector<codec::PublishPacket> messages;
    std::mt19937 rng(1);
    for (int i = 0; i < 1024; ++i) {
        const std::string dev = "dev-" + std::to_string(rng() % kDevices);
        switch (i % 4) {
            case 0: messages.push_back(make_publish("site/" + dev + "/boiler/temperature", codec::QoS::AtMostOnce)); break;
            case 1: messages.push_back(make_publish("site/" + dev + "/status", codec::QoS::AtMostOnce)); break;
            case 2: messages.push_back(make_publish("site/" + dev + "/config/net/ip", codec::QoS::AtLeastOnce)); break;
            default: messages.push_back(make_publish("site/" + dev + "/events", codec::QoS::AtLeastOnce)); break;
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        auto writes = router.route(messages[i++ & 1023], std::nullopt, false);
        benchmark::DoNotOptimize(writes);
    }
    state.counters["subscriptions"] = 100001;
    report(state, outbox->count.load());
}
BENCHMARK(BM_MatchAmong100kSubscriptions);

// Adding one subscription to a router that already holds 100 000.
void BM_SubscribeInto100k(benchmark::State& state) {
    MessageRouter router;
    for (int i = 0; i < 100000; ++i)
        subscribe(router, fmt::format("c{}", i % 1000), fmt::format(fmt::runtime(i % 3 ? "t/{}/+" : "t/{}"), i), codec::QoS::AtMostOnce);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string filter = fmt::format("new/{}/#", n++);
        subscribe(router, "late", filter, codec::QoS::AtMostOnce);
    }
    state.counters["subs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SubscribeInto100k);

// N clients subscribing to one filter, then unsubscribing: the cost of a
// change to a popular filter's list (ten times the clients should take about
// ten times as long).
void BM_ManyClientsOnOneFilter(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        MessageRouter router;
        for (int i = 0; i < n; ++i) subscribe(router, fmt::format("c{}", i), "popular/topic", codec::QoS::AtMostOnce);
        for (int i = 0; i < n; ++i) (void)router.unsubscribe(fmt::format("c{}", i), "popular/topic", std::nullopt);
    }
    state.counters["changes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2 * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManyClientsOnOneFilter)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
