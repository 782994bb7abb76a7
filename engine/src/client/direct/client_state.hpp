#pragma once
// The state every operation and background task of one client works on: the
// options, the session, the callbacks, the outgoing window (our messages in
// flight and every packet identifier in use), the window of the server's QoS 2
// messages received, the acknowledgement waiters, the current connection and
// what waits for the next (the offline queue, and our messages that an ended
// connection left unacknowledged, held as resume.hpp says).
//
// Connection generations: each established connection gets the next
// generation; a task of a connection changes the shared state (the connected
// flag, the waiters) only while its generation is still current, so the end of
// a superseded connection never disturbs a newer one.
//
// Thread safety: atomics, and one short mutex (`mutex`) for the members marked
// so; it is never held across a wait, a callback or a write.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/callback/callback_manager.hpp"
#include "client/connect_options.hpp"
#include "client/connection_events.hpp"
#include "client/direct/ack_waiters.hpp"
#include "client/direct/auth_handler.hpp"
#include "client/direct/connection.hpp"
#include "client/direct/resume.hpp"
#include "client/error_classification.hpp"
#include "client/session_state.hpp"
#include "client/tls/client_tls_config.hpp"
#include "codec/packet.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "session/inbound_window.hpp"
#include "session/outbound_window.hpp"

namespace quenlo::client::direct {

using OutgoingWindow = session::OutboundWindow<OutgoingCopy>;

struct ActiveSubscription {
    std::string filter;
    codec::SubscriptionOptions options;
    std::uint64_t callback_id = 0;
};

// Takes every received PUBLISH in place of the subscription callbacks, on the
// reading task: nothing more is read from the server until it has returned.
using MessageReceiver = std::function<boost::asio::awaitable<void>(codec::PublishPacket)>;

struct PingState {
    std::optional<std::chrono::steady_clock::time_point> last_pingreq_sent;
    std::optional<std::chrono::steady_clock::time_point> last_pingresp_received;

    bool outstanding() const {
        return last_pingreq_sent && (!last_pingresp_received || *last_pingreq_sent > *last_pingresp_received);
    }
};

struct ClientState {
    explicit ClientState(ConnectOptions opts)
        : options(std::move(opts)),
          received(options.receive_maximum.value_or(0) == 0 ? 65535 : *options.receive_maximum),
          session(options.client_id, options.session_limits, options.clean_start) {}

    // Guarded by `mutex`: options, connection, outgoing, held, received, the
    // queued ones, active_subscriptions, last_address, redirect_reference,
    // ping, the task handles, tls_config, insecure, quic, error_recovery.
    std::mutex mutex;
    ConnectOptions options;
    std::shared_ptr<Connection> connection;
    // Our QoS 1/2 messages in flight, to the server's Receive Maximum, and
    // the identifiers reserved for the queued publishes, for the held
    // messages and for SUBSCRIBE and UNSUBSCRIBE: one identifier space, never
    // reset, not even by a reconnection. Its entries are the current
    // connection's.
    OutgoingWindow outgoing;
    // What ended connections left in flight, each under its identifier
    // (reserved in `outgoing`) until a later connection sends it again
    // (resume.hpp): the client's own copies for a persistent session, and
    // every message of a sender that keeps its own copies.
    HeldOutgoing held;
    // The server's QoS 2 messages between their PUBLISH and PUBREL, by
    // identifier alone, at most the Receive Maximum our CONNECT sent (the
    // server's identifiers: a space apart from ours). Kept across
    // reconnections: the server sends the PUBREL again.
    session::InboundQos2Window received;
    // Set whenever a place in `outgoing` frees or a connection ends: a
    // publish waiting for a place looks again.
    runtime::Watch<std::uint64_t> outgoing_changed{0};
    // Publishes waiting for a connection, each under its reserved identifier.
    std::deque<codec::PublishPacket> queued_publishes;
    std::uint64_t queued_bytes = 0;
    std::vector<ActiveSubscription> active_subscriptions;
    std::optional<std::string> last_address;
    std::optional<std::string> redirect_reference;
    // The TLS settings of TLS and WSS addresses (their server address and
    // name come from the address); none: the system's roots alone.
    std::optional<ClientTlsConfig> tls_config;
    // Accept any server certificate on TLS and WSS addresses.
    bool insecure = false;
    QuicSettings quic;
    ErrorRecoveryConfig error_recovery;
    PingState ping;
    runtime::TaskHandle reader_task;
    runtime::TaskHandle keepalive_task;
    bool monitor_running = false;
    std::shared_ptr<AuthHandler> auth_handler;
    // Set before the first connection, read by the reader without the mutex.
    MessageReceiver receiver;
    // Serialises connects: the caller's and the monitor's.
    runtime::AsyncRwLock connect_lock;

    SessionState session;
    callback::CallbackManager callbacks;
    ConnectionListeners connection_listeners;
    AckWaiters<codec::ReasonCode> pending_pubacks;
    AckWaiters<codec::ReasonCode> pending_pubcomps;
    AckWaiters<codec::SubackPacket> pending_subacks;
    AckWaiters<codec::UnsubackPacket> pending_unsubacks;

    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> connection_generation{0};
    std::atomic<bool> reconnect_stopped{false};
    std::atomic<std::uint32_t> reconnect_attempt{0};

    ConnectOptions options_copy() {
        std::lock_guard lock(mutex);
        return options;
    }
    std::shared_ptr<Connection> current_connection() {
        std::lock_guard lock(mutex);
        return connection;
    }
};

// A packet identifier for a request or a queued publish, taken from the
// outgoing window; "Packet ID exhausted" while all 65535 are in use.
Result<std::uint16_t> reserve_packet_id(ClientState& state);
void release_packet_id(ClientState& state, std::uint16_t id);

// Puts the message reserved under `id` in flight on `connection`, waiting for
// a place within the server's Receive Maximum; "Not connected" once the
// connection has ended (the identifier then stays reserved).
boost::asio::awaitable<Result<void>> open_outgoing(ClientState& state, Connection& connection, std::uint16_t id,
                                                   OutgoingCopy copy, codec::QoS qos);
// The same without waiting: false, `copy` untouched, when there is no place
// or the connection has ended.
bool try_open_outgoing(ClientState& state, Connection& connection, std::uint16_t id, OutgoingCopy& copy,
                       codec::QoS qos);

// Puts a message in flight on `connection` under a free identifier at once:
// none when the window is full, every identifier is in use, or the
// connection has ended.
std::optional<std::uint16_t> try_open_new_outgoing(ClientState& state, Connection& connection, OutgoingCopy copy,
                                                   codec::QoS qos);

// The server's PUBREC for our QoS 2 message: it now awaits PUBCOMP.
void outgoing_received(ClientState& state, Connection& connection, std::uint16_t id);

// An outgoing QoS 1/2 exchange is over (PUBACK, PUBCOMP, a refusing PUBREC):
// its place in the window, its identifier and its copy are released, and its
// waiter in `waiters`, if any, gets `code`. Nothing happens for an identifier
// not in flight, or once the connection has ended: the message is then held
// for the next connection, and an acknowledgement that came too late counts
// for nothing (decided under the lock end_connection takes, so a waiter never
// hears of an exchange that is also held).
void finish_outgoing(ClientState& state, Connection& connection, std::uint16_t id,
                     AckWaiters<codec::ReasonCode>* waiters = nullptr, codec::ReasonCode code = codec::ReasonCode::Success);

// A message held since its connection ended, back in flight on `connection`
// as resume.hpp decides (see Resumption); the reasons it is not are NotResumed's.
std::expected<Resumption, NotResumed> try_resume_outgoing(ClientState& state, Connection& connection,
                                                          std::uint16_t id);

// The end of a connection, from whichever side noticed it: the transport
// closes, its messages in flight leave the window to be held for the next
// connection (or released: the client's own copies of a clean session, whose
// publishers learn that no acknowledgement came) and, while it is the current
// connection, the connected flag clears and every waiter is released.
void end_connection(ClientState& state, Connection& connection);

}  // namespace quenlo::client::direct
