// Enhanced authentication on the connection: the CONNECT's exchange, which
// runs inside the connect phase (and its deadline) until the final CONNACK,
// and re-authentication with AUTH on a live connection. The rules are
// AuthExchange's; this file performs its actions.

#include "broker/client_handler/client_handler.hpp"

#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/client_handler/connect/connect_rules.hpp"
#include "broker/client_handler/log_target.hpp"
#include "broker/config/broker_config.hpp"
#include "log/log.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

// Returns a view, not a copy: the optional must stay alive until the provider's answer has been
// awaited. Absent data stays absent and does not become an empty span.
auth::AuthData span_of(const std::optional<std::vector<std::uint8_t>>& data) {
    if (!data) return std::nullopt;
    return std::span<const std::uint8_t>(*data);
}

// Without a reason code the connection ends with nothing written. With one, a DISCONNECT carrying
// it goes out before the close.
Outcome violation(auth_exchange::Violation v) {
    if (!v.disconnect) return Outcome::end(std::move(v.error));
    return Outcome::end(std::move(v.error), codec::DisconnectPacket{*v.disconnect, {}});
}

}  // namespace

// Runs the CONNECT's whole exchange and returns either the identity for the CONNACK or the Outcome
// that ends the connection. It reads and writes the transport itself, since the connection is not
// yet live.
asio::awaitable<std::expected<auth_exchange::ConnectAuthenticated, Outcome>>
ClientHandler::authenticate_enhanced_connect(const codec::ConnectPacket& connect, std::string method,
                                             const std::string& client_id) {
    const bool rpi = request_problem_information_;
    // Whatever the reason code, the connection's own error is AuthenticationFailed. The reason
    // string is passed on together with `rpi`, because a client may have asked for no problem
    // information.
    const auto refuse = [&](codec::ReasonCode reason, std::optional<std::string> text) {
        const connect::ConnectRefusal r{reason, std::move(text), std::nullopt, MqttError(ErrorKind::AuthenticationFailed)};
        return std::unexpected(Outcome::end(r.error, connect::refusal_connack(r, rpi)));
    };

    // Has to come before the first provider call, as starting the gate is what counts the attempt.
    // It is kept in a member so that handle_auth can record later re-authentications on it.
    login_gate_ = std::make_unique<auth_exchange::LoginGate>(*ctx_->auth, peer_, connect.username);
    if (!login_gate_->admitted()) {
        QLOG_DEBUG(kConnectTarget, "Authentication failed",
                   {{"client_id", client_id},
                    {"reason", std::string(codec::reason_name(codec::ReasonCode::ConnectionRateExceeded))}});
        co_return refuse(codec::ReasonCode::ConnectionRateExceeded, "Authentication failed");
    }

    // Must precede the first on_step_result, which needs to know that the answer belongs to a
    // CONNECT. The method is copied because the provider call below still uses it.
    auth_exchange().begin_connect(method);
    // Holds the bytes that `first_span` views, so it must live in the coroutine until the awaited
    // call has returned.
    const auto first_data = connect.properties.binary(codec::PropertyId::AuthenticationData);
    auth::AuthData first_span;
    if (first_data) first_span = first_data->span();
    auto step = co_await ctx_->auth->authenticate_enhanced(method, first_span, client_id);

    // One turn handles one provider answer, and the loop is left only through co_return. A token
    // login ends in the first turn; SCRAM takes two, a challenge and then the result.
    for (;;) {
        // This is an error of the step itself, not a refusal by the provider, so no CONNACK is
        // written.
        if (!step) co_return std::unexpected(Outcome::end(step.error()));
        auto action = auth_exchange().on_step_result(*step);
        if (auto* done = std::get_if<auth_exchange::ConnectAuthenticated>(&action)) {
            login_gate_->record(true);
            co_return std::move(*done);
        }
        if (auto* refused = std::get_if<auth_exchange::RefuseConnect>(&action)) {
            // Counted when the gate admitted the exchange.
            co_return refuse(refused->reason, refused->reason_string);
        }
        if (auto* v = std::get_if<auth_exchange::Violation>(&action)) co_return std::unexpected(violation(std::move(*v)));

        // Continue: the challenge goes out and the client's answer is read
        // here, before the connection is live.
        const auto& challenge = std::get<auth_exchange::SendAuth>(action);
        if (auto r = writer().append(challenge.packet); !r) co_return std::unexpected(Outcome::end(r.error()));
        // The challenge must be flushed before the read: the client waits for it, so reading first
        // would leave both sides waiting.
        if (auto r = co_await writer().flush(transport_); !r) co_return std::unexpected(Outcome::end(r.error()));
        auto next = co_await transport::packet_io::read_packet(transport_, read_buf_, version_,
                                                               ctx_->config->max_packet_size);
        if (!next) co_return std::unexpected(Outcome::end(next.error()));
        auto decision = auth_exchange().on_connect_phase_packet(*next);
        if (std::holds_alternative<auth_exchange::ClientLeft>(decision))
            co_return std::unexpected(Outcome::end(MqttError(ErrorKind::ClientClosed)));
        if (auto* v = std::get_if<auth_exchange::Violation>(&decision))
            co_return std::unexpected(violation(std::move(*v)));
        const auto& request = std::get<auth_exchange::StepRequest>(decision);
        // `request` refers into `decision`, which lives until the end of this turn, so the data
        // stays valid across the await.
        step = co_await ctx_->auth->authenticate_enhanced(request.method, span_of(request.data), client_id);
    }
}

// Handles one AUTH packet on a live connection and returns what to reply. Unlike the CONNECT's
// loop it never reads the next packet: after a challenge it returns, and the client's answer
// arrives in another call, with the stage kept by AuthExchange in between.
asio::awaitable<Outcome> ClientHandler::handle_auth(codec::AuthPacket auth) {
    auto decision = auth_exchange().on_auth(auth);
    if (auto* v = std::get_if<auth_exchange::Violation>(&decision)) co_return violation(std::move(*v));
    const auto& request = std::get<auth_exchange::StepRequest>(decision);

    // A view of the current identity, which stays valid because user_id_ is not replaced until the
    // provider has answered.
    std::optional<std::string_view> user;
    if (user_id_) user = *user_id_;
    // Two statements, not a conditional expression: g++ 12 mishandles the
    // temporaries of a co_await inside ?:.
    Result<auth::EnhancedAuthResult> step = fail(MqttError::invalid_state("no step"));
    // Only AUTH 0x19 hands the current user to the provider. The 0x18 that follows a challenge
    // goes through authenticate_enhanced, as in the CONNECT's exchange.
    if (request.reauthenticate) {
        step = co_await ctx_->auth->reauthenticate(request.method, span_of(request.data), client_id(), user);
    } else {
        step = co_await ctx_->auth->authenticate_enhanced(request.method, span_of(request.data), client_id());
    }
    if (!step) co_return Outcome::end(step.error());

    auto action = auth_exchange().on_step_result(*step);
    if (auto* send = std::get_if<auth_exchange::SendAuth>(&action)) {
        co_return Outcome::reply(std::move(send->packet));
    }
    if (auto* done = std::get_if<auth_exchange::Reauthenticated>(&action)) {
        // The gate exists if this connection's CONNECT ran an exchange, hence the check.
        if (login_gate_) login_gate_->record(true);
        // The identity changes before the AUTH 0x00 is returned for writing, so a client that has
        // read the success already acts under the new one.
        user_id_ = std::move(done->user_id);
        QLOG_DEBUG(kConnectTarget, "Client re-authenticated", {{"client_id", std::string(client_id())}});
        co_return Outcome::reply(std::move(done->packet));
    }
    auto& v = std::get<auth_exchange::Violation>(action);
    // Only a refused login counts against the client. Other errors, such as a failure that carries
    // a success code, end the connection without being counted. This failure has to be recorded
    // explicitly, while one during the CONNECT was counted when the gate started.
    if (login_gate_ && v.error.kind() == ErrorKind::AuthenticationFailed) login_gate_->record(false);
    co_return violation(std::move(v));
}

}  // namespace quenlo::broker::client_handler
