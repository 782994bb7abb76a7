// Cost of one windowed take from a client's stored backlog in the file
// backend, for backlogs of growing length. A connection takes its backlog one
// window at a time, so a window should cost the same whether a thousand or a
// hundred thousand messages wait behind it.
//
//   build/bench/bench/queue_window_bench
//
// The backlog is one record written through the store and copied under the
// queue's following names (each write through the store is synced to the
// disk, which would make the set-up take minutes); a second store then finds
// it as after a restart. Its first take, which lists the folder once, is not
// timed; each timed iteration takes one window. The argument is the number of
// messages still queued behind the last timed window.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "broker/storage/file_store.hpp"

namespace {

using namespace quenlo;
using namespace quenlo::broker;

constexpr std::size_t kWindow = 64;
constexpr int kWindows = 16;
constexpr std::string_view kClient = "bench-client";

storage::QueuedMessage sample_message() {
    storage::QueuedMessage m;
    m.client_id = std::string(kClient);
    m.topic = "sensors/line-1/temperature";
    m.payload = storage::Bytes(64, 7);
    m.qos = codec::QoS::AtLeastOnce;
    m.queued_at_secs = storage::to_stored_secs(storage::system_now());
    return m;
}

// Lays down `count` queued messages for kClient in a fresh storage folder.
storage::StorageLayout backlog_of(const std::filesystem::path& dir, std::size_t count) {
    std::filesystem::remove_all(dir);
    auto layout = storage::open_storage_dir(dir).value();
    const auto message = sample_message();
    {
        storage::FileStore writer(layout);
        if (!writer.queue_message(message)) throw std::runtime_error("cannot queue the sample message");
    }
    const auto queue_dir = layout.queues_dir / std::string(kClient);
    const std::string millis = std::to_string(message.queued_at_secs * 1000);
    const auto first = queue_dir / (millis + "_0.json");
    for (std::size_t i = 1; i < count; ++i)
        std::filesystem::copy_file(first, queue_dir / (millis + "_" + std::to_string(i) + ".json"));
    return layout;
}

void BM_FileQueueTakeWindow(benchmark::State& state) {
    // The backlog still waits behind the last timed window.
    const auto backlog = static_cast<std::size_t>(state.range(0)) + kWindow * (kWindows + 1);
    const auto dir = std::filesystem::temp_directory_path() / ("quenlo-queue-window-bench-" + std::to_string(::getpid()));
    storage::FileStore store(backlog_of(dir, backlog));
    if (auto warm = store.take_queued_messages(kClient, kWindow); !warm || warm->size() != kWindow) {
        state.SkipWithError("the first window came back short");
        return;
    }
    for (auto _ : state) {
        auto taken = store.take_queued_messages(kClient, kWindow);
        if (!taken || taken->size() != kWindow) {
            state.SkipWithError("a window came back short");
            break;
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(kWindow) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FileQueueTakeWindow)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 16)
    ->Iterations(kWindows)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
