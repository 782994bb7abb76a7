#include "client/direct/client_state.hpp"

namespace quenlo::client::direct {

void finish_outgoing(ClientState& state, Connection& connection, std::uint16_t id) {
    if (!connection.release_send_slot(id)) return;
    state.session.remove_unacked_publish(id);
    state.packet_ids.release(id);
}

void end_connection(ClientState& state, Connection& connection) {
    // A persistent session's messages still unacknowledged go out again once
    // the connection is back [MQTT-4.4.0-1]: a PUBLISH marked as a duplicate,
    // ahead of those published while disconnected, or, for a QoS 2 message
    // whose PUBREC came, its PUBREL. A clean session lets them go.
    std::vector<codec::PublishPacket> again;
    std::vector<std::uint16_t> released;
    const bool persistent = !state.session.clean_start();
    for (std::uint16_t id : connection.close()) {
        auto unacked = state.session.take_unacked_publish(id);
        if (unacked && persistent) {
            unacked->dup = true;
            again.push_back(std::move(*unacked));
        } else if (!unacked && persistent && state.session.has_pubrel_pending(id)) {
            released.push_back(id);
        } else {
            state.session.remove_pubrel_pending(id);
            state.packet_ids.release(id);
        }
    }
    if (!again.empty() || !released.empty()) {
        std::lock_guard lock(state.mutex);
        for (auto it = again.rbegin(); it != again.rend(); ++it) {
            state.queued_bytes += it->topic.size() + it->payload.size();
            state.queued_publishes.push_front(std::move(*it));
        }
        state.queued_pubrels.insert(state.queued_pubrels.end(), released.begin(), released.end());
    }
    if (state.connection_generation.load() != connection.generation()) return;
    state.connected = false;
    state.pending_pubacks.clear();
    state.pending_pubcomps.clear();
    state.pending_subacks.clear();
    state.pending_unsubacks.clear();
}

}  // namespace quenlo::client::direct
