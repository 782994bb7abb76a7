/*
 * Maps each client identifier to the ticket of its latest waiting will, so a new connection can
 * stop a task it has no other link to.
 */
#include "broker/client_handler/lifecycle/delayed_wills.hpp"


namespace quenlo::broker::client_handler::lifecycle {

DelayedWills::Ticket DelayedWills::add(const std::string& client_id) {
    std::lock_guard lock(mutex_);
    Ticket ticket{next_generation_++, runtime::ShutdownSignal()};
    auto [it, inserted] = waiting_.try_emplace(client_id, ticket);
    if (!inserted) {
        // Triggered before the overwrite, which drops the map's handle on the older ticket's
        // signal.
        it->second.cancelled.trigger();
        it->second = ticket;
    }
    return ticket;
}

void DelayedWills::cancel(std::string_view client_id) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(std::string(client_id));
    if (it == waiting_.end()) return;
    it->second.cancelled.trigger();
    waiting_.erase(it);
}

void DelayedWills::finish(const std::string& client_id, const Ticket& ticket) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(client_id);
    // A replaced task may finish late: its generation 1 against a stored 2 leaves the newer entry
    // waiting.
    if (it != waiting_.end() && it->second.generation == ticket.generation) waiting_.erase(it);
}

std::size_t DelayedWills::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace quenlo::broker::client_handler::lifecycle
