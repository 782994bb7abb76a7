#include "client/direct/client_state.hpp"

namespace quenlo::client::direct {

void finish_outgoing(ClientState& state, Connection& connection, std::uint16_t id) {
    if (!connection.release_send_slot(id)) return;
    state.session.remove_unacked_publish(id);
    state.packet_ids.release(id);
}

void end_connection(ClientState& state, Connection& connection) {
    for (std::uint16_t id : connection.close()) {
        state.session.remove_unacked_publish(id);
        state.packet_ids.release(id);
    }
    if (state.connection_generation.load() != connection.generation()) return;
    state.connected = false;
    state.pending_pubacks.clear();
    state.pending_pubcomps.clear();
    state.pending_subacks.clear();
    state.pending_unsubacks.clear();
}

}  // namespace quenlo::client::direct
