/*
 * Loops because a new ticket may be taken before the woken coroutine checks again.
 */
#include "broker/router/parks_settled.hpp"

#include "runtime/notify.hpp"

namespace quenlo::broker::router {

boost::asio::awaitable<void> settled(ParksInFlight& parks, std::string client_id) {
    while (auto wake = parks.wake_when_settled(client_id)) co_await wake->wait();
}

}  // namespace quenlo::broker::router
