#pragma once
// Wills waiting for their Will Delay Interval, one per client identifier.
// A client that connects again before the delay has passed voids its old
// will [MQTT-3.1.3-9]: the connection cancels it here, and the waiting task
// sees the cancellation instead of its timer.
//
//   auto ticket = wills.add("c1");          // the delayed-will task keeps it
//   wills.cancel("c1");                     // a new connection of c1
//   co_await ticket.cancelled.wait_for(d);  // true: cancelled, publish nothing
//   wills.finish("c1", ticket);             // the task's end
//
// Thread safety: every member may be called from any thread (one mutex,
// never held across a wait).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/shutdown_signal.hpp"

namespace quenlo::broker::client_handler::lifecycle {

class DelayedWills {
public:
    struct Ticket {
        std::uint64_t generation = 0;
        runtime::ShutdownSignal cancelled;
    };

    // A new waiting will for the client; an older one still waiting is cancelled.
    Ticket add(const std::string& client_id);
    void cancel(std::string_view client_id);
    // Forgets the ticket if it is still the client's current one.
    void finish(const std::string& client_id, const Ticket& ticket);
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Ticket> waiting_;
    std::uint64_t next_generation_ = 1;
};

}  // namespace quenlo::broker::client_handler::lifecycle
