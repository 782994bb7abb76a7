#pragma once
// Waiting until a client has no offline-queue write in flight (see
// parks_in_flight.hpp).
//
//   co_await settled(router.parks_in_flight(), client_id);

#include "broker/router/parks_in_flight.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quenlo::broker::router {

// Completes once no ticket of the client is left.
boost::asio::awaitable<void> settled(ParksInFlight& parks, std::string client_id);

}  // namespace quenlo::broker::router
