#include "client/direct/client_state.hpp"

#include <algorithm>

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

void finish_outgoing(ClientState& state, Connection& connection, std::uint16_t id) {
    {
        std::lock_guard lock(state.mutex);
        if (!connection.is_open() || !state.outgoing.on_pubcomp(id)) return;
    }
    state.outgoing_changed.set(0);
}

void end_connection(ClientState& state, Connection& connection) {
    // A persistent session's messages still unacknowledged go out again once
    // the connection is back [MQTT-4.4.0-1]: a PUBLISH marked as a duplicate,
    // ahead of those published while disconnected, under its identifier, or,
    // for a QoS 2 message whose PUBREC came, its PUBREL. A clean session lets
    // them go.
    const bool persistent = !state.session.clean_start();
    bool ended = false;
    {
        std::lock_guard lock(state.mutex);
        if (connection.close()) {
            ended = true;
            auto taken = state.outgoing.take_all();
            std::vector<std::uint16_t> ids;
            ids.reserve(taken.size());
            for (const auto& [id, entry] : taken) ids.push_back(id);
            std::ranges::sort(ids);
            std::vector<codec::PublishPacket> again;
            for (const std::uint16_t id : ids) {
                auto& entry = taken.at(id);
                if (!persistent) continue;
                if (entry.phase == session::OutboundPhase::AwaitingPubcomp) {
                    state.outgoing.resume(id, std::move(entry.message), entry.phase);
                    if (std::ranges::find(state.queued_pubrels, id) == state.queued_pubrels.end())
                        state.queued_pubrels.push_back(id);
                } else if (entry.message) {
                    entry.message->dup = true;
                    state.outgoing.reserve(id);
                    again.push_back(std::move(*entry.message));
                }
            }
            for (auto it = again.rbegin(); it != again.rend(); ++it) {
                state.queued_bytes += it->topic.size() + it->payload.size();
                state.queued_publishes.push_front(std::move(*it));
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
