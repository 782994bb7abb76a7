#include "client/direct/client_state.hpp"

#include "client/client_errors.hpp"

namespace quenlo::client::direct {

Result<std::uint16_t> reserve_packet_id(ClientState& state) {
    std::lock_guard lock(state.mutex);
    auto id = state.outgoing.reserve();
    if (!id) return fail(packet_id_exhausted());
    return *id;
}

void release_packet_id(ClientState& state, std::uint16_t id) {
    std::lock_guard lock(state.mutex);
    state.outgoing.unreserve(id);
}

bool try_open_outgoing(ClientState& state, Connection& connection, std::uint16_t id, OutgoingCopy& copy,
                       codec::QoS qos) {
    std::lock_guard lock(state.mutex);
    // Checked under the lock end_connection takes: a message opened here is
    // either taken out by the end of its connection or never opened.
    if (!connection.is_open()) return false;
    return state.outgoing.open_reserved(id, std::move(copy), qos);
}

std::optional<std::uint16_t> try_open_new_outgoing(ClientState& state, Connection& connection, OutgoingCopy copy,
                                                   codec::QoS qos) {
    std::lock_guard lock(state.mutex);
    if (!connection.is_open() || !state.outgoing.has_quota()) return std::nullopt;
    return state.outgoing.open(std::move(copy), qos);
}

boost::asio::awaitable<Result<void>> open_outgoing(ClientState& state, Connection& connection, std::uint16_t id,
                                                   OutgoingCopy copy, codec::QoS qos) {
    // Watched before the first look, so that a place freed after it wakes us.
    auto changed = state.outgoing_changed.subscribe();
    for (;;) {
        if (try_open_outgoing(state, connection, id, copy, qos)) co_return Result<void>{};
        if (!connection.is_open()) co_return fail(MqttError(ErrorKind::NotConnected));
        co_await changed.changed();
    }
}

void outgoing_received(ClientState& state, Connection& connection, std::uint16_t id) {
    std::lock_guard lock(state.mutex);
    if (connection.is_open()) (void)state.outgoing.on_pubrec(id);
}

void finish_outgoing(ClientState& state, Connection& connection, std::uint16_t id,
                     AckWaiters<codec::ReasonCode>* waiters, codec::ReasonCode code) {
    std::optional<runtime::Channel<codec::ReasonCode>::Sender> waiter;
    {
        std::lock_guard lock(state.mutex);
        if (!connection.is_open() || !state.outgoing.on_pubcomp(id)) return;
        if (waiters) waiter = waiters->take(id);
    }
    state.outgoing_changed.set(0);
    if (waiter) (void)waiter->try_send(code);
}

std::expected<Resumption, NotResumed> try_resume_outgoing(ClientState& state, Connection& connection,
                                                          std::uint16_t id) {
    std::lock_guard lock(state.mutex);
    if (!connection.is_open()) return std::unexpected(NotResumed::Ended);
    const HeldOutgoing::Held* held = state.held.find(id);
    if (!held) return std::unexpected(NotResumed::NotHeld);
    Resumption resumed{held->step(), sent_qos(held->phase), {}};
    if (resumed.step == ResumeStep::Release) {
        // Only the PUBREL goes: the copy stays with the exchange.
        auto taken = state.held.take(id);
        state.outgoing.resume(id, std::move(taken->message), session::OutboundPhase::AwaitingPubcomp);
        return resumed;
    }
    // A new server may allow less than the one the message first went to.
    const auto maximum = connection.settings().server_maximum_qos;
    if (resumed.step == ResumeStep::Afresh && maximum && codec::qos_value(*maximum) < codec::qos_value(resumed.qos))
        resumed.qos = *maximum;
    if (resumed.qos != codec::QoS::AtMostOnce && !state.outgoing.has_quota())
        return std::unexpected(NotResumed::WindowFull);
    auto taken = state.held.take(id);
    if (taken->message) apply(resumed, id, *taken->message);
    resumed.publish = taken->message;
    if (resumed.qos == codec::QoS::AtMostOnce)
        state.outgoing.unreserve(id);
    else
        (void)state.outgoing.open_reserved(id, std::move(taken->message), resumed.qos);
    return resumed;
}

void end_connection(ClientState& state, Connection& connection) {
    // What was in flight waits for the next connection under its identifier
    // (resume.hpp). The client's own copies of a clean session are let go:
    // the session ends with the connection, and their publishers learn that
    // no acknowledgement came.
    const bool persistent = !state.session.clean_start();
    bool ended = false;
    {
        std::lock_guard lock(state.mutex);
        if (connection.close()) {
            ended = true;
            for (auto& [id, entry] : state.outgoing.take_all()) {
                if (entry.message && !persistent) continue;
                state.outgoing.reserve(id);
                state.held.hold(id, std::move(entry.message), entry.phase);
            }
        }
    }
    if (ended) state.outgoing_changed.set(0);
    if (state.connection_generation.load() != connection.generation()) return;
    state.connected = false;
    state.pending_pubacks.clear();
    state.pending_pubcomps.clear();
    state.pending_subacks.clear();
    state.pending_unsubacks.clear();
}

}  // namespace quenlo::client::direct
