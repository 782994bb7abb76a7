#include "runner/broker_thread.hpp"

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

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
};

// Runs the broker and drops it at once when the run returns, then waits for the
// ready notice so that its line comes before the stop line.
asio::awaitable<RunEnd> run_and_announce(std::unique_ptr<EngineBroker> broker, ReadyReceiver ready,
                                         std::shared_ptr<LogRing> log_ring, std::string address) {
    ShutdownSignal run_ended;
    auto notice = announce_ready(std::move(ready), run_ended, log_ring, std::move(address));
    const auto notice_task = quenlo::runtime::spawn(co_await asio::this_coro::executor, std::move(notice));
    auto outcome = co_await broker->run();
    RunEnd end{std::move(outcome), broker->unsaved_retained()};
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
    } else {
        std::string message = "Брокер остановлен с ошибкой: " + ran.outcome.error().to_string();
        report.last_error->set(message);
        report.log_ring->push(std::move(message));
        if (ran.unsaved) {
            end->unsaved = std::move(ran.unsaved);
            end->error = ran.outcome.error().to_string();
        }
    }
    end->done.store(true, std::memory_order_release);
}

}  // namespace

BrokerThread::BrokerThread(quenlo::runtime::Runtime& runtime, std::shared_ptr<LogRing> log_ring,
                           std::shared_ptr<LastError> last_error, BuildBroker build, BrokerThreadTiming timing)
    : runtime_(runtime),
      log_ring_(std::move(log_ring)),
      last_error_(std::move(last_error)),
      build_(std::move(build)),
      timing_(timing) {}

BrokerThread::~BrokerThread() { stop_and_wait(); }

std::expected<void, std::string> BrokerThread::start(quenlo::broker::config::BrokerConfig config) {
    if (running()) return {};
    last_error_->clear();
    std::string address = listener_address_text(config.bind_addresses);

    // Built here, on the caller's thread, so that a broker that cannot bind its
    // listeners or open its storage is refused to the caller at once.
    auto building = build_(std::move(config), carried_);
    BuiltBroker built = runtime_.block_on(std::move(building));
    if (!built) return std::unexpected("Ошибка запуска брокера: " + built.error().to_string());
    std::unique_ptr<EngineBroker> broker = std::move(*built);
    auto sender = broker->shutdown_sender();
    if (!sender) return std::unexpected(std::string("shutdown_sender недоступен"));

    stats_ = broker->stats();
    shutdown_sender_ = std::move(sender);
    log_ring_->push("Брокер запускается на [" + address + "]...");

    auto ready = broker->ready_receiver();
    auto end = std::make_shared<ThreadEnd>();
    try {
        thread_.emplace(broker_thread_main, std::ref(runtime_), std::move(broker), std::move(ready),
                        ThreadReport{std::move(address), log_ring_, last_error_}, end);
    } catch (const std::system_error& e) {
        // The broker went with the thread's arguments; nothing runs.
        shutdown_sender_.reset();
        stats_.reset();
        return std::unexpected("Ошибка запуска брокера: " + std::string(e.what()));
    }
    thread_end_ = std::move(end);
    // The new broker holds them now.
    carried_.reset();
    carried_error_.clear();
    return {};
}

void BrokerThread::reap(std::thread& thread, const ThreadEnd& end) {
    thread.join();
    if (end.unsaved) {
        carried_ = end.unsaved;
        carried_error_ = end.error;
    }
}

bool BrokerThread::running() {
    if (!thread_) return false;
    if (!thread_end_->done.load(std::memory_order_acquire)) return true;
    reap(*thread_, *thread_end_);
    thread_.reset();
    thread_end_.reset();
    shutdown_sender_.reset();
    stats_.reset();
    return false;
}

void BrokerThread::request_stop() {
    if (auto sender = std::exchange(shutdown_sender_, std::nullopt)) sender->trigger();
}

void BrokerThread::stop_and_wait() {
    request_stop();
    if (auto thread = std::exchange(thread_, std::nullopt)) {
        const auto end = std::exchange(thread_end_, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + timing_.stop_wait;
        while (!end->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(timing_.poll_step);
        }
        if (end->done.load(std::memory_order_acquire)) {
            reap(*thread, *end);
        } else {
            thread->detach();
        }
    }
    stats_.reset();
}

std::shared_ptr<const quenlo::broker::stats::BrokerStats> BrokerThread::stats() const { return stats_; }

std::optional<UnsavedRetained> BrokerThread::unsaved_retained() {
    (void)running();  // reaps a broker that has ended
    if (!carried_) return std::nullopt;
    return UnsavedRetained{carried_->size(), carried_error_};
}

std::unique_ptr<BrokerControl> make_broker_control(quenlo::runtime::Runtime& runtime, std::shared_ptr<LogRing> log_ring,
                                                   std::shared_ptr<LastError> last_error) {
    return std::make_unique<BrokerThread>(runtime, std::move(log_ring), std::move(last_error));
}

}  // namespace vantrel::runner
