#include "runner/broker_thread.hpp"

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "broker/storage/retained_snapshot.hpp"

#include <algorithm>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <variant>

namespace vantrel::runner {

namespace asio = boost::asio;
using quenlo::runtime::ShutdownSignal;
using ReadyReceiver = quenlo::runtime::Watch<bool>::Receiver;

std::string listener_address_text(const std::vector<quenlo::broker::config::SocketAddress>& addresses) {
    std::string text;
    for (const auto& address : addresses) {
        if (!text.empty()) text += ", ";
        text += quenlo::broker::config::format_socket_address(address);
    }
    return text;
}

namespace {

// What the broker thread owns besides the broker.
struct ThreadReport {
    std::string address;
    std::shared_ptr<LogRing> log_ring;
    std::shared_ptr<LastError> last_error;
};

// The ready line, once the broker accepts connections. The broker keeps its ready
// watch open after its run, so the end of the run is watched too: a broker that
// ended without becoming ready gets no ready line.
asio::awaitable<void> announce_ready(ReadyReceiver ready, ShutdownSignal run_ended, std::shared_ptr<LogRing> log_ring,
                                     std::string address) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (ready.get()) {
            log_ring->push("Брокер готов и принимает подключения (" + address + ")");
            co_return;
        }
        if (run_ended.is_triggered()) co_return;
        // Both sides are level-triggered and looked at again above, so the loser of
        // the race loses nothing.
        auto woke = co_await (ready.changed() || run_ended.wait());
        if (woke.index() == 0 && !std::get<0>(woke)) co_return;  // the watch closed unset
    }
}

struct RunEnd {
    quenlo::Result<void> outcome;
    RetainedCarry unsaved;
    quenlo::broker::storage::RetainedHandOver kept;
    std::optional<std::size_t> on_disk;
};

// Runs the broker and drops it at once when the run returns, then waits for the
// ready notice so that its line comes before the stop line. A broker whose final
// snapshot failed leaves its set and snapshot in the end, which keeps them (and
// the directory) for the next start.
asio::awaitable<RunEnd> run_and_announce(std::unique_ptr<EngineBroker> broker, ReadyReceiver ready,
                                         std::shared_ptr<LogRing> log_ring, std::string address) {
    ShutdownSignal run_ended;
    auto notice = announce_ready(std::move(ready), run_ended, log_ring, std::move(address));
    const auto notice_task = quenlo::runtime::spawn(co_await asio::this_coro::executor, std::move(notice));
    auto outcome = co_await broker->run();
    RunEnd end{std::move(outcome), broker->unsaved_retained(), {}, std::nullopt};
    if (end.unsaved) {
        end.kept = broker->retained_handover();
        if (end.kept) end.on_disk = end.kept.snapshot->messages_on_disk();
    }
    broker.reset();
    run_ended.trigger();
    co_await notice_task.join();
    co_return end;
}

void broker_thread_main(quenlo::runtime::Runtime& runtime, std::unique_ptr<EngineBroker> broker, ReadyReceiver ready,
                        ThreadReport report, std::shared_ptr<BrokerThread::ThreadEnd> end) {
    auto run = run_and_announce(std::move(broker), std::move(ready), report.log_ring, report.address);
    RunEnd ran = runtime.block_on(std::move(run));
    if (ran.outcome) {
        report.log_ring->push("Брокер остановлен");
    } else if (ran.unsaved && end->taken_over.load(std::memory_order_acquire)) {
        // A newer broker runs with these very messages and writes them at its
        // next snapshot: this broker's failure is no failure of the running one.
        report.log_ring->push(unsaved_retained_text({ran.unsaved->size(), ran.outcome.error().to_string(), ran.on_disk},
                                                    kTakenByNewBroker));
    } else {
        std::string message = "Брокер остановлен с ошибкой: " + ran.outcome.error().to_string();
        report.last_error->set(message);
        report.log_ring->push(std::move(message));
    }
    if (ran.unsaved) {
        end->unsaved = std::move(ran.unsaved);
        end->error = ran.outcome.error().to_string();
        end->kept = std::move(ran.kept);
        end->on_disk = ran.on_disk;
    }
    end->done.store(true, std::memory_order_release);
}

bool same_store(const std::weak_ptr<quenlo::broker::storage::RetainedStore>& a,
                const std::shared_ptr<quenlo::broker::storage::RetainedStore>& b) {
    return b && !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

BrokerThread::BrokerThread(quenlo::runtime::Runtime& runtime, std::shared_ptr<LogRing> log_ring,
                           std::shared_ptr<LastError> last_error, BuildBroker build, BrokerThreadTiming timing)
    : runtime_(runtime),
      log_ring_(std::move(log_ring)),
      last_error_(std::move(last_error)),
      build_(std::move(build)),
      timing_(timing) {}

BrokerThread::~BrokerThread() {
    stop_and_wait();
    for (Run& run : stopped_) {
        // A broker that writes its storage is waited for: leaving would cut
        // the write off. One that never let go of its connections is let go.
        if (run.end->done.load(std::memory_order_acquire) || run.stopped_serving.is_triggered()) {
            run.thread.join();
        } else {
            run.thread.detach();
        }
    }
}

std::expected<void, std::string> BrokerThread::start(quenlo::broker::config::BrokerConfig config) {
    if (running()) return {};
    reap_stopped();
    last_error_->clear();
    std::string address = listener_address_text(config.bind_addresses);

    // Built here, on the caller's thread, so that a broker that cannot bind its
    // listeners or open its storage is refused to the caller at once.
    const auto previous = previous_retained();
    auto building = build_(std::move(config), FromPrevious{carried_, previous});
    BuiltBroker built = runtime_.block_on(std::move(building));
    if (!built) return std::unexpected("Ошибка запуска брокера: " + built.error().to_string());
    std::unique_ptr<EngineBroker> broker = std::move(*built);
    auto sender = broker->shutdown_sender();
    if (!sender) return std::unexpected(std::string("shutdown_sender недоступен"));

    const auto retained = broker->retained_handover();
    Run run{{}, std::make_shared<ThreadEnd>(), broker->stopped_serving(), retained.store, retained.snapshot,
            static_cast<bool>(retained)};
    stats_ = broker->stats();
    shutdown_sender_ = std::move(sender);
    log_ring_->push("Брокер запускается на [" + address + "]...");

    auto ready = broker->ready_receiver();
    try {
        run.thread = std::thread(broker_thread_main, std::ref(runtime_), std::move(broker), std::move(ready),
                                 ThreadReport{std::move(address), log_ring_, last_error_}, run.end);
    } catch (const std::system_error& e) {
        // The broker went with the thread's arguments; nothing runs.
        shutdown_sender_.reset();
        stats_.reset();
        return std::unexpected("Ошибка запуска брокера: " + std::string(e.what()));
    }
    // The new broker holds them now: the set it took over, or the messages
    // carried into its own store.
    if (previous && retained.store == previous.store) {
        for (Run& stopped : stopped_)
            if (same_store(stopped.store, previous.store)) stopped.end->taken_over.store(true, std::memory_order_release);
    }
    current_ = std::move(run);
    stopped_set_ = {};
    carried_.reset();
    carried_error_.clear();
    carried_on_disk_.reset();
    carried_set_ = {};
    return {};
}

void BrokerThread::reap(Run& run) {
    run.thread.join();
    const ThreadEnd& end = *run.end;
    if (!end.unsaved || end.taken_over.load(std::memory_order_acquire)) return;
    carried_ = end.unsaved;
    carried_error_ = end.error;
    carried_on_disk_ = end.on_disk;
    carried_set_ = end.kept;
}

void BrokerThread::reap_stopped() {
    for (auto it = stopped_.begin(); it != stopped_.end();) {
        if (!it->end->done.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        reap(*it);
        it = stopped_.erase(it);
    }
}

quenlo::broker::storage::RetainedHandOver BrokerThread::previous_retained() {
    if (stopped_set_) return stopped_set_;
    for (auto it = stopped_.rbegin(); it != stopped_.rend(); ++it) {
        quenlo::broker::storage::RetainedHandOver alive{it->store.lock(), it->snapshot.lock()};
        if (alive) return alive;
        if (it->kept_retained && !it->end->done.load(std::memory_order_acquire)) {
            // Its broker has just gone and lets go of the directory as it
            // goes: wait for the thread, which ends right after.
            const auto deadline = std::chrono::steady_clock::now() + timing_.stop_wait;
            while (!it->end->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(timing_.poll_step);
        }
    }
    return carried_set_;
}

bool BrokerThread::running() {
    reap_stopped();
    if (!current_) return false;
    if (!current_->end->done.load(std::memory_order_acquire)) return true;
    reap(*current_);
    current_.reset();
    shutdown_sender_.reset();
    stats_.reset();
    return false;
}

void BrokerThread::request_stop() {
    if (auto sender = std::exchange(shutdown_sender_, std::nullopt)) sender->trigger();
}

void BrokerThread::stop_and_wait() {
    request_stop();
    stats_.reset();
    if (!current_) return;
    Run run = std::move(*current_);
    current_.reset();
    stopped_set_ = {run.store.lock(), run.snapshot.lock()};
    const auto stopped_at = std::chrono::steady_clock::now();
    for (;;) {
        if (run.end->done.load(std::memory_order_acquire)) {
            reap(run);
            return;
        }
        const auto waited = std::chrono::steady_clock::now() - stopped_at;
        const auto limit = run.stopped_serving.is_triggered() ? timing_.write_wait : timing_.stop_wait;
        if (waited >= limit) break;
        std::this_thread::sleep_for(timing_.poll_step);
    }
    stopped_.push_back(std::move(run));
}

std::optional<std::size_t> BrokerThread::writing() {
    reap_stopped();
    std::optional<std::size_t> count;
    for (const Run& run : stopped_) {
        // Only a broker with a retained snapshot has one to write.
        if (!run.kept_retained || !run.stopped_serving.is_triggered()) continue;
        std::size_t messages = 0;
        if (const auto store = run.store.lock()) {
            std::shared_lock lock(store->mutex);
            messages = store->map.size();
        }
        count = std::max(count.value_or(0), messages);
    }
    return count;
}

bool BrokerThread::wait_written(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        reap_stopped();
        if (stopped_.empty()) return true;
        if (limit != std::chrono::milliseconds::max() && std::chrono::steady_clock::now() - start >= limit)
            return false;
        std::this_thread::sleep_for(timing_.poll_step);
    }
}

void BrokerThread::release_stopped() { stopped_set_ = {}; }

std::shared_ptr<const quenlo::broker::stats::BrokerStats> BrokerThread::stats() const { return stats_; }

std::optional<UnsavedRetained> BrokerThread::unsaved_retained() {
    (void)running();  // reaps a broker that has ended
    if (!carried_) return std::nullopt;
    return UnsavedRetained{carried_->size(), carried_error_, carried_on_disk_};
}

std::unique_ptr<BrokerControl> make_broker_control(quenlo::runtime::Runtime& runtime, std::shared_ptr<LogRing> log_ring,
                                                   std::shared_ptr<LastError> last_error) {
    return std::make_unique<BrokerThread>(runtime, std::move(log_ring), std::move(last_error));
}

}  // namespace vantrel::runner
