#pragma once
// SUBSCRIBE, UNSUBSCRIBE and flow-close handling of one connection. They run
// on the connection's task, are given everything they use as plain inputs,
// and return the packet the connection must write instead of writing it, so
// the connection task stays the only writer of its stream and these are
// testable without sockets.
//
//   SubscriptionContext ctx{...};
//   Outcome out = co_await handle_subscribe(ctx, packet);
//   out.packet();   // the SUBACK, or the DISCONNECT before an end
//   out.ends();     // the connection ends (out.error())

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "broker/client_handler/outcome.hpp"
#include "broker/client_handler/subscribe/retained_replay.hpp"
#include "codec/packet.hpp"
#include "codec/qos.hpp"

namespace quenlo::broker::auth {
class AuthProvider;
}
namespace quenlo::broker::config {
struct BrokerConfig;
}
namespace quenlo::broker::router {
class MessageRouter;
}  // namespace quenlo::broker::router
namespace quenlo::broker::storage {
class BrokerStorage;
struct ClientSession;
}  // namespace quenlo::broker::storage

namespace quenlo::broker::client_handler::subscribe {

struct SubscriptionContext {
    std::string client_id;
    std::optional<std::string> user_id;
    codec::ProtocolVersion protocol_version = codec::ProtocolVersion::V5;
    bool request_problem_information = true;  // absent in CONNECT counts as true
    std::optional<std::uint64_t> inbound_flow;
    const config::BrokerConfig& config;
    router::MessageRouter& router;
    auth::AuthProvider& auth;
    std::shared_ptr<storage::BrokerStorage> storage;  // null without persistence
    // The connection's session record, if any: shared with the store and
    // never changed in place (see change_session).
    std::shared_ptr<const storage::ClientSession>* session = nullptr;
    ReplayQueue& replays;                              // the connection's retained messages to send
};

// Each filter in packet order: checked, authorised, counted against the
// quota, subscribed, recorded in the session, and its retained messages
// queued in `ctx.replays` (the connection sends them after the SUBACK); then
// one SUBACK with a code per filter.
boost::asio::awaitable<Outcome> handle_subscribe(SubscriptionContext& ctx, const codec::SubscribePacket& packet);

// Each filter: the client's subscription is removed (0x00) or did not exist
// (0x11); then the UNSUBACK.
boost::asio::awaitable<Outcome> handle_unsubscribe(SubscriptionContext& ctx, const codec::UnsubscribePacket& packet);

// Drops the subscriptions bound to a flow of the connection that has closed.
boost::asio::awaitable<void> handle_flow_closed(SubscriptionContext& ctx, std::uint64_t flow_id);

}  // namespace quenlo::broker::client_handler::subscribe
