#pragma once
// The client's requests over its current connection: PUBLISH (waiting for its
// PUBACK or PUBCOMP), SUBSCRIBE and UNSUBSCRIBE (waiting for their answers),
// each bounded by 10 s; and the offline queue, which keeps QoS 1/2 publishes
// made while disconnected (bounded by the session limits) until the next
// connection writes them.
//
// The server's Maximum QoS caps what is sent, its Maximum Packet Size refuses
// a larger PUBLISH before anything is written, and its Receive Maximum bounds
// our QoS 1/2 messages in flight (a publish waits for a place).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/connect_options.hpp"
#include "client/direct/client_state.hpp"

namespace quenlo::client::direct {

inline constexpr auto kAckTimeout = std::chrono::seconds(10);

// The QoS actually sent: at most the server's Maximum QoS.
codec::QoS cap_publish_qos(codec::QoS requested, std::optional<codec::QoS> server_maximum);

// The packet identifier the message will go out with; "Invalid state: Offline
// queue full" when the queue is full.
Result<std::uint16_t> queue_offline_publish(ClientState& state, codec::PublishPacket publish);

// Writes what waits for a connection over the current one: first what an
// earlier connection left unacknowledged (the PUBREL of a QoS 2 message the
// server has received, the PUBLISH again of the others, as resume.hpp
// decides; what cannot go now stays held for the next connection), then the
// offline queue, in order, capped to the server's Maximum QoS (a message that
// cannot be written is dropped with a warning).
boost::asio::awaitable<void> flush_queued_publishes(std::shared_ptr<ClientState> state);

// QoS 0: none once written; QoS 1/2: the packet identifier once acknowledged.
boost::asio::awaitable<Result<std::optional<std::uint16_t>>> publish_connected(std::shared_ptr<ClientState> state,
                                                                               codec::PublishPacket publish);

// Granted (packet identifier, QoS) per filter; "Subscription denied: <reason>"
// at the first refused filter. Unless `restoring`, the filters join the
// active subscriptions (to be restored after a reconnection).
boost::asio::awaitable<Result<std::vector<std::pair<std::uint16_t, codec::QoS>>>> direct_subscribe(
    std::shared_ptr<ClientState> state, std::vector<codec::TopicSubscription> filters, codec::Properties properties,
    std::uint64_t callback_id, bool restoring);

boost::asio::awaitable<Result<codec::UnsubackPacket>> direct_unsubscribe(std::shared_ptr<ClientState> state,
                                                                         std::vector<std::string> filters);

}  // namespace quenlo::client::direct
