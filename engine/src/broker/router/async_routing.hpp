#pragma once
// The router's operations for coroutines: each runs the router's synchronous
// core and then awaits what the file backend still has to write, so that when
// it returns every copy is in a channel, in a storage queue or dropped, and
// the retained message is stored. This is the router's one header that
// includes Asio; the connection task, wills, the $SYS publisher, bridges and
// the storage clean-up use it.
//
//   co_await route_message(*router, std::move(publish), client_id, /*forward_to_bridges*/ true);

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "broker/router/message_router.hpp"

namespace quenlo::session {
class SessionHolds;
}

namespace quenlo::broker::router {

// Performs the writes in order (retained first, then queued messages); a
// failed one does not stop the others. The first failure is returned (the
// storage has logged it), so that the publisher is not told the message is safe.
boost::asio::awaitable<Result<void>> apply_storage_writes(std::shared_ptr<storage::BrokerStorage> storage,
                                                          StorageWrites writes);

// Updates the retained store (awaiting its write) before the message is
// delivered, then delivers and awaits the offline-queue writes. `sender`
// must stay valid until the returned awaitable has completed; so must `slow`,
// which gets the subscribers the publisher should wait for. A failed write
// fails the routing (after every copy went where it could): the message is
// not stored everywhere it had to be.
boost::asio::awaitable<Result<void>> route_message(MessageRouter& router, codec::PublishPacket publish,
                                                   std::optional<std::string_view> sender, bool forward_to_bridges,
                                                   SlowSubscribers* slow = nullptr);

// Parks one message in the client's offline queue and awaits the write.
boost::asio::awaitable<void> queue_for_offline_client(MessageRouter& router, const OutgoingMessage& message,
                                                      std::string_view client_id);

// The storage clean-up's pass over the router: clients that hold
// subscriptions, are not connected and have no live stored session lose
// their subscriptions, change-only states, queued messages and in-flight
// records. A session that a connection holds or claims is left to it.
boost::asio::awaitable<void> cleanup_stale_sessions(MessageRouter& router, session::SessionHolds& holds);

}  // namespace quenlo::broker::router
