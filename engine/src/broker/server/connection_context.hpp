#pragma once
// What the server hands to the code that serves one connection, and the seam
// through which it does so.
//
// The broker builds a ConnectionContext for every admitted, handshaken
// connection (configuration and authentication provider as current at that
// moment) and calls its ServeConnection with the transport, from inside the
// connection's task; the default one runs the client handler
// (client_handler_service.cpp). Tests put their own in BrokerOptions to
// exercise the listeners without the MQTT session layer.
//
// A connection may outlive its task: the client handler holds no coroutine
// while its connection waits. Its ConnectionEnd keeps it among the broker's
// live connections until it reports how it ended.

#include "broker/client_handler/handler_context.hpp"
#include "broker/config/socket_address.hpp"
#include "broker/server/connection_tracker.hpp"
#include "error/mqtt_error.hpp"
#include "transport/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace quenlo::broker::server {

// One type from the accept loop to the client handler.
using ConnectionContext = client_handler::HandlerContext;

// The end of one connection: its place among the broker's live connections
// (so that the stop waits for it, and aborts it at the deadline) and the one
// line that says how it ended. Move-only; dropping it unreported leaves
// without the line.
class ConnectionEnd {
public:
    using Report = std::function<void(const Result<void>&)>;

    ConnectionEnd(ConnectionTracker::Guard guard, Report report)
        : guard_(std::move(guard)), report_(std::move(report)) {}
    ConnectionEnd(ConnectionEnd&&) noexcept = default;
    ConnectionEnd& operator=(ConnectionEnd&&) = delete;

    // For a connection that goes on after its task: what the stop's abort does.
    void on_abort(std::move_only_function<void()> abort) { guard_.on_abort(std::move(abort)); }
    // How it ended: success for a normal end, else the error that ended it.
    // The broker then forgets the connection.
    void finish(const Result<void>& outcome) && {
        if (report_) report_(outcome);
        const ConnectionTracker::Guard leaving(std::move(guard_));
    }

private:
    ConnectionTracker::Guard guard_;
    Report report_;
};

// Serves one connection; the connection's task ends with the returned
// awaitable, and the connection either with it (`end` dropped or finished)
// or later, when `end` is finished.
using ServeConnection = std::function<boost::asio::awaitable<void>(
    transport::Transport transport, config::SocketAddress peer, ConnectionContext context, ConnectionEnd end)>;

// The client handler as the broker's ServeConnection.
ServeConnection client_handler_service();

}  // namespace quenlo::broker::server
