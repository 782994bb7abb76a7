/*
 * Polls a client's connected flag and, once it is down, reconnects to the last address with
 * growing waits until a connection stands, a stop is asked for or the attempts run out.
 * start_connection_monitor spawns one monitor task per client; that task hands each loss to
 * reconnection_loop and reads its LoopEnd to decide whether to go on polling. Both coroutines hold
 * the client weakly across their timed waits, so a waiting monitor does not keep it alive.
 */
#include "client/backoff.hpp"

#include <fmt/format.h>
#include "client/connect_to_address.hpp"
#include "client/direct/requests.hpp"
#include "client/log_target.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenlo::client {

namespace asio = boost::asio;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(25);

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Only Failed ends the monitor. Stopped also covers a connection someone else made, so the monitor
// goes back to polling and checks the stop flag itself.
enum class LoopEnd { Reconnected, Stopped, Failed };

asio::awaitable<LoopEnd> reconnection_loop(std::weak_ptr<direct::ClientState> weak, std::string address,
                                           ReconnectConfig config) {
    QLOG_INFO(kTarget, "Starting reconnection loop",
              {{"address", address},
               {"max_attempts", config.max_attempts ? std::to_string(*config.max_attempts) : "none"},
               {"initial_delay", std::to_string(std::chrono::duration<double>(config.initial_delay).count()) + "s"}});
    // Local to one loop: the next loss starts again from the initial delay.
    auto delay = config.initial_delay;
    for (;;) {
        std::uint32_t attempt = 0;
        {
            auto state = weak.lock();
            if (!state || state->reconnect_stopped.load()) {
                QLOG_INFO(kTarget, "Automatic reconnect disabled, exiting reconnection loop");
                co_return LoopEnd::Stopped;
            }
            if (state->connected.load()) {
                QLOG_INFO(kTarget, "Already connected, stopping reconnection attempts");
                co_return LoopEnd::Stopped;
            }
            // fetch_add returns the old value, so a counter at 0 gives attempt 1. The counter
            // belongs to the client and this loop never resets it.
            attempt = state->reconnect_attempt.fetch_add(1) + 1;
        }
        QLOG_INFO(kTarget, fmt::format("Attempting reconnection #{}", attempt), {{"attempt", std::to_string(attempt)}});
        // With a maximum of 3, attempts 1 to 3 connect and number 4 ends here, before any
        // Reconnecting event or wait.
        if (config.max_attempts && attempt > *config.max_attempts) {
            QLOG_ERROR(kTarget, "Max reconnection attempts exceeded",
                       {{"attempt", std::to_string(attempt)}, {"max_attempts", std::to_string(*config.max_attempts)}});
            co_return LoopEnd::Failed;
        }
        if (auto state = weak.lock()) emit_connection_event(*state, {ConnectionEvent::Reconnecting{attempt}});
        co_await sleep_for(delay);
        auto state = weak.lock();
        if (!state) co_return LoopEnd::Stopped;
        // A caller's connect may hold this lock or have finished during the sleep, so both flags
        // are read again once it is ours; otherwise a second connection could replace a good one.
        auto guard = co_await state->connect_lock.write();
        if (state->reconnect_stopped.load()) {
            QLOG_INFO(kTarget, "Automatic reconnect disabled before attempt, exiting");
            co_return LoopEnd::Stopped;
        }
        if (state->connected.load()) {
            QLOG_INFO(kTarget, "Connected during wait, stopping reconnection attempts");
            co_return LoopEnd::Stopped;
        }
        QLOG_INFO(kTarget, fmt::format("Making connection attempt #{} to {}", attempt, address),
                  {{"attempt", std::to_string(attempt)}, {"address", address}});
        auto connected = co_await connect_to_address(state, address);
        // Released before the flush, so another connect need not wait for the queued publishes to
        // go out.
        guard.unlock();
        if (connected) {
            QLOG_INFO(kTarget, fmt::format("Reconnected successfully after {} attempts", attempt));
            co_await direct::flush_queued_publishes(state);
            co_return LoopEnd::Reconnected;
        }
        QLOG_WARN(kTarget, fmt::format("Reconnection attempt {} failed: {}", attempt, connected.error().to_string()));
        delay = next_backoff_delay(delay, config.backoff_multiplier, config.max_delay);
    }
}

asio::awaitable<void> run_connection_monitor(std::weak_ptr<direct::ClientState> weak) {
    QLOG_INFO(kTarget, "Starting connection monitor task");
    // Clears the running flag however the coroutine ends, exceptions included, so that a later
    // start can spawn a new monitor.
    struct Clear {
        std::weak_ptr<direct::ClientState> weak;
        ~Clear() {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                s->monitor_running = false;
            }
        }
    } clear{weak};
    for (;;) {
        co_await sleep_for(kPoll);
        std::string address;
        ReconnectConfig config;
        {
            auto state = weak.lock();
            if (!state || state->reconnect_stopped.load()) {
                QLOG_INFO(kTarget, "Reconnection disabled, exiting connection monitor");
                co_return;
            }
            if (state->connected.load()) continue;
            QLOG_INFO(kTarget, "Connection monitor detected disconnection, triggering reconnection logic");
            // The returns below leave with this mutex held. The guard sits in the inner scope and
            // is destroyed before `clear`, whose destructor takes the same mutex.
            std::lock_guard lock(state->mutex);
            // Copied with the address: changes made while a loop runs count only from the next
            // loop.
            config = state->options.reconnect;
            if (!config.enabled) {
                QLOG_INFO(kTarget, "Reconnection disabled, exiting connection monitor");
                co_return;
            }
            if (!state->last_address) {
                QLOG_INFO(kTarget, "No last address available for reconnection");
                co_return;
            }
            address = *state->last_address;
        }
        QLOG_INFO(kTarget, "Starting reconnection attempt", {{"address", address}});
        if (co_await reconnection_loop(weak, address, config) == LoopEnd::Failed) {
            QLOG_ERROR(kTarget, "Reconnection failed: " + MqttError::connection("Max reconnection attempts exceeded").to_string());
            co_return;
        }
    }
}

}  // namespace

void start_connection_monitor(const std::shared_ptr<direct::ClientState>& state, asio::any_io_executor executor) {
    {
        std::lock_guard lock(state->mutex);
        // Tested and set under one lock, so two simultaneous callers cannot both spawn a monitor.
        if (state->monitor_running) return;
        state->monitor_running = true;
    }
    runtime::spawn(executor, run_connection_monitor(state));
}

}  // namespace quenlo::client
