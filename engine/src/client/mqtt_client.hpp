#pragma once
// The engine's own MQTT 5.0 / 3.1.1 client, as the bridges use it to reach
// another broker.
//
//   MqttClient client("bridge-1");                          // defaults: 60 s keep-alive, clean start, v5
//   co_await client.connect_with_options("mqtt://127.0.0.1:1884", options);
//   co_await client.subscribe("up/#", {.qos = QoS::AtLeastOnce}, on_message);
//   co_await client.publish("down/a", payload, {.qos = QoS::ExactlyOnce});
//   co_await client.disconnect();
//
// A lost connection is noticed by the reader or the keep-alive and
// re-established by the connection monitor with back-off (at most one
// monitor per client); with `clean_start` false, QoS 1/2 publishes made while
// disconnected are queued (bounded) and written after the reconnection.
//
// The client's tasks run on the executor of the task that connects; that
// executor's io_context must be run by one thread (as the runtime's are).
//
// Thread safety: every member may be called from any task on any thread. The
// object must outlive the operations it has started; its destructor stops
// reconnection and closes the connection.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/callback/callback_manager.hpp"
#include "client/connect_options.hpp"
#include "client/connection_events.hpp"
#include "client/direct/auth_handler.hpp"
#include "client/direct/resume.hpp"
#include "client/error_classification.hpp"
#include "client/tls/client_tls_config.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "runtime/channel.hpp"

namespace quenlo::client {

namespace direct {
struct ClientState;
class Connection;
}

class MqttClient {
public:
    explicit MqttClient(std::string client_id);
    static MqttClient with_options(ConnectOptions options);
    MqttClient(MqttClient&&) noexcept = default;
    MqttClient& operator=(MqttClient&&) noexcept = default;
    ~MqttClient();

    std::string client_id() const;
    bool is_connected() const;
    void set_auth_handler(std::shared_ptr<direct::AuthHandler> handler);
    // Every received PUBLISH goes to `receiver` instead of the subscription
    // callbacks, in order, on the reading task, which reads nothing more
    // until the receiver's awaitable has completed: a slow receiver holds the
    // server back. Set it before the first connection.
    void set_message_receiver(std::function<boost::asio::awaitable<void>(codec::PublishPacket)> receiver);

    // Connects over the address ("mqtt://", "tcp://", "mqtts://", "ssl://",
    // "ws://", "wss://" or a bare host:port), following up to three server
    // redirects. "Already connected" while connected. A recoverable failure
    // leaves the connection monitor retrying in the background.
    boost::asio::awaitable<Result<void>> connect_with_options(std::string address, ConnectOptions options);

    // Connects over TLS with these settings (the server's address and name
    // are in them), which are also kept as the client's TLS settings. A
    // redirect is followed to secure addresses only. No connection monitor
    // runs for such a connection: the caller reconnects.
    boost::asio::awaitable<Result<void>> connect_with_tls(ClientTlsConfig tls, ConnectOptions options);
    // The TLS settings for "mqtts://", "ssl://" and "wss://" addresses (their
    // server name and address come from the address).
    void set_tls_config(ClientTlsConfig tls);
    // The same from PEM texts: the client certificate chain and its key
    // (both or neither) and the CA certificates to trust. Settings that
    // cannot be built are logged ("Failed to set TLS config: {}") and leave
    // the stored ones as they were.
    void set_tls_config(std::optional<std::string> cert_pem, std::optional<std::string> key_pem,
                        std::optional<std::string> ca_pem);
    // Accept any server certificate on those addresses. Unsafe: for tests
    // and closed networks only.
    void set_insecure(bool insecure);
    bool insecure() const;
    void set_quic_settings(QuicSettings settings);
    QuicSettings quic_settings() const;

    // Called with every ConnectionEvent from now on.
    void add_connection_listener(ConnectionListener listener);
    ErrorRecoveryConfig error_recovery() const;
    void set_error_recovery(ErrorRecoveryConfig config);

    // QoS 0: none; QoS 1/2: the packet identifier once acknowledged (or once
    // queued while disconnected).
    boost::asio::awaitable<Result<std::optional<std::uint16_t>>> publish(std::string topic, codec::SharedBytes payload,
                                                                         PublishOptions options);
    // The SUBSCRIBE's packet identifier and the QoS granted. `callback` gets
    // every message whose topic the filter matches, on a dispatch thread (or
    // at once on the reading task when `is_inline`).
    boost::asio::awaitable<Result<std::pair<std::uint16_t, codec::QoS>>> subscribe(std::string filter,
                                                                                   codec::SubscriptionOptions options,
                                                                                   callback::MessageCallback callback,
                                                                                   bool is_inline = false);
    boost::asio::awaitable<Result<void>> unsubscribe(std::string filter);
    // Sends DISCONNECT (normal disconnection), stops reconnecting, closes.
    boost::asio::awaitable<Result<void>> disconnect();

    // Whether a subscription to exactly this filter is active (the client
    // sends it again itself after a reconnection).
    bool has_subscription(const std::string& filter) const;
    // The TLS settings stored for secure addresses.
    std::optional<ClientTlsConfig> tls_config() const;

    // For a sender that keeps its own copy of each QoS 1/2 message, waits
    // for no acknowledgement and sends what was not acknowledged again
    // itself after a reconnection (a bridge's), writing over the client's
    // connection directly. Its messages share the client's window (the
    // server's Receive Maximum) and its packet identifiers; the client keeps
    // where each exchange stands, and says what goes again (resume_publish).
    struct OpenedPublish {
        std::uint16_t packet_id = 0;
        // The PUBACK's, the PUBCOMP's or a refusing PUBREC's reason code;
        // closed when the connection ends first.
        runtime::Channel<codec::ReasonCode>::Receiver ack;
    };
    // The connection while connected, none otherwise.
    std::shared_ptr<direct::Connection> current_connection() const;
    // How the last connection ended, when the server's side ended it; none
    // while it is open, or when this side closed it.
    std::optional<ConnectionEnd> last_connection_end() const;
    // Puts a QoS 1 or 2 message in flight on `connection` under a new packet
    // identifier, set in `publish`, without waiting; the caller writes it.
    // None (nothing changed) when the window is full, every identifier is in
    // use or the connection has ended; an error when the packet cannot be
    // encoded or is above the server's Maximum Packet Size.
    Result<std::optional<OpenedPublish>> open_publish(direct::Connection& connection, codec::PublishPacket& publish);
    // Such a message that went out under `id` on an earlier connection is held
    // by the client under it from the end of that connection until this puts
    // it back in flight on `connection`, setting in `publish` what goes out
    // (direct/resume.hpp): the PUBLISH again marked DUP, or afresh (QoS 0:
    // without identifier and acknowledgement), or, with step Release, the
    // PUBREL for `id` instead. Not resumed (nothing changed): nothing is held
    // under `id`, the window is full, or the connection has ended.
    struct ResumedPublish {
        direct::ResumeStep step = direct::ResumeStep::Afresh;
        std::optional<OpenedPublish> opened;  // none at QoS 0
    };
    std::expected<ResumedPublish, direct::NotResumed> resume_publish(direct::Connection& connection, std::uint16_t id,
                                                                     codec::PublishPacket& publish);

    // The shared state, for tests.
    direct::ClientState& state() { return *state_; }

private:
    explicit MqttClient(std::shared_ptr<direct::ClientState> state) : state_(std::move(state)) {}
    static ConnectOptions options_for_new(std::string client_id);

    std::shared_ptr<direct::ClientState> state_;
};

}  // namespace quenlo::client
