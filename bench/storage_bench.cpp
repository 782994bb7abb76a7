// Offline-queue throughput of the two storage backends: queue N messages for
// one client, then take them all back, through the storage's own operations
// (the file backend's work runs on the blocking pool, as in the broker).
// Reports messages per second for the queue-and-take round.
//
//   build/bench/bench/storage_bench --benchmark_filter=Memory
//   VANTREL_BENCH_MESSAGES=2000 build/bench/bench/storage_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "broker/storage/broker_storage.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace quenlo;
using namespace quenlo::broker;

constexpr std::size_t kMessages = 100'000;

storage::QueuedMessage sample_message(std::size_t i) {
    storage::QueuedMessage m;
    m.client_id = "bench-client";
    m.topic = "sensors/line-1/temperature";
    m.payload = storage::Bytes(64, static_cast<std::uint8_t>(i));
    m.qos = codec::QoS::AtLeastOnce;
    m.queued_at_secs = storage::to_stored_secs(storage::system_now());
    return m;
}

boost::asio::awaitable<std::size_t> queue_and_take(storage::BrokerStorage& store, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto queued = co_await store.queue_message(sample_message(i));
        if (!queued) throw std::runtime_error(queued.error().to_string());
    }
    auto taken = co_await store.take_queued_messages("bench-client");
    if (!taken) throw std::runtime_error(taken.error().to_string());
    co_return taken->size();
}

// VANTREL_BENCH_MESSAGES overrides the count for a quick run (every file
// write is synced to the disk, so the file backend's round takes minutes).
std::size_t message_count(const benchmark::State& state) {
    if (const char* env = std::getenv("VANTREL_BENCH_MESSAGES")) return std::stoul(env);
    return static_cast<std::size_t>(state.range(0));
}

void run(benchmark::State& state, config::StorageBackend backend) {
    runtime::Runtime rt(2, 4);
    const std::size_t count = message_count(state);
    const auto dir = std::filesystem::temp_directory_path() / ("quenlo-storage-bench-" + std::to_string(::getpid()));
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        config::StorageConfig config;
        config.backend = backend;
        config.base_dir = dir;
        auto store = rt.block_on(storage::create_storage(config)).value();
        state.ResumeTiming();

        std::size_t taken = rt.block_on(queue_and_take(*store, count));
        if (taken != count) state.SkipWithError("messages were lost");
    }
    std::filesystem::remove_all(dir);
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_QueueAndTake_Memory(benchmark::State& state) { run(state, config::StorageBackend::Memory); }
void BM_QueueAndTake_File(benchmark::State& state) { run(state, config::StorageBackend::File); }

BENCHMARK(BM_QueueAndTake_Memory)->Arg(kMessages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueAndTake_File)->Arg(kMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
