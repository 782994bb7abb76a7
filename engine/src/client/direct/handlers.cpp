/*
 * Carries out what the incoming rules decide for one packet: it prepares the packet without a
 * lock, takes the decision under the state's mutex, and then, unlocked again, writes the answer
 * and delivers the message.
 */
#include "client/direct/handlers.hpp"

#include <fmt/format.h>

#include "client/direct/incoming.hpp"
#include "client/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::client::direct {

namespace asio = boost::asio;

asio::awaitable<Result<void>> handle_incoming_packet(ClientState& state, Connection& connection, codec::Packet packet) {
    if (const auto* d = std::get_if<codec::DisconnectPacket>(&packet))
        QLOG_INFO(kHandlersTarget, fmt::format("Server sent DISCONNECT: {}", codec::reason_name(d->reason_code)));
    if (auto prepared = prepare_incoming(connection.incoming(), packet); !prepared) co_return fail(prepared.error());
    Result<IncomingDecision> decision = [&] {
        std::lock_guard lock(state.mutex);
        auto decided = decide_incoming(state.received, packet);
        if (decided && decided->pingresp) state.ping.last_pingresp_received = std::chrono::steady_clock::now();
        return decided;
    }();
    if (!decision) co_return fail(decision.error());
    // The answer is written before delivery, so a slow receiver does not hold up the PUBACK or
    // PUBREC. If the write fails, the message is not delivered.
    if (decision->reply) {
        auto sent = co_await connection.write(std::move(*decision->reply));
        if (!sent) co_return fail(sent.error());
    }
    if (decision->deliver) {
        if (state.receiver) co_await state.receiver(std::move(std::get<codec::PublishPacket>(packet)));
        else state.callbacks.dispatch_message(std::get<codec::PublishPacket>(packet));
    }
    co_return Result<void>{};
}

}  // namespace quenlo::client::direct
