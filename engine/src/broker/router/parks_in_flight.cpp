/*
 * Counts unfinished offline-queue writes per client under one mutex. An entry exists only while
 * its count is above zero, so the last release erases it and wakes its waiters.
 */
#include "broker/router/parks_in_flight.hpp"

#include "runtime/notify.hpp"

namespace quenlo::broker::router {

ParksInFlight::Ticket ParksInFlight::take(std::string_view client_id) {
    std::string id(client_id);
    {
        std::lock_guard lock(mutex_);
        ++entries_[id].count;
    }
    return Ticket(shared_from_this(), std::move(id));
}

void ParksInFlight::release(const std::string& client_id) noexcept {
    std::vector<std::shared_ptr<runtime::Notify>> waiters;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(client_id);
        if (it == entries_.end() || --it->second.count > 0) return;
        waiters = std::move(it->second.waiters);
        entries_.erase(it);
    }
    // Notified after the mutex is released, on a list already detached from the map.
    for (const auto& w : waiters) w->notify();
}

std::shared_ptr<runtime::Notify> ParksInFlight::wake_when_settled(const std::string& client_id) {
    // Check and registration share one lock, so the last release cannot slip between them
    // unnoticed.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(client_id);
    if (it == entries_.end()) return nullptr;
    auto wake = std::make_shared<runtime::Notify>();
    it->second.waiters.push_back(wake);
    return wake;
}

}  // namespace quenlo::broker::router
