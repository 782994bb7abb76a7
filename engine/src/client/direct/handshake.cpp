/*
 * Opens an MQTT session on a transport: it sends the CONNECT, answers AUTH challenges through the
 * auth handler, and ends with the CONNACK or an error. perform_handshake races the whole exchange
 * against one timer, and exchange does the actual sending and reading in a loop. The small
 * builders turn options into packets without any I/O. Failures travel as Result values, and a
 * refusing CONNACK is also handed out through a pointer, so the caller can read its properties.
 */
#include "client/direct/handshake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client_errors.hpp"
#include "client/log_target.hpp"
#include "codec/packet_fmt.hpp"
#include "log/log.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::client::direct {

namespace asio = boost::asio;

namespace {

// Sends one CONNECT, then reads until a CONNACK or a failure. AUTH rounds are not counted here, so
// the timer in perform_handshake is what bounds a server that keeps sending challenges. The
// transport stays open on failure; closing it is left to the callers.
asio::awaitable<Result<HandshakeResult>> exchange(transport::Transport& transport,
                                                  transport::packet_io::ReadBuffer& buffer,
                                                  const ConnectOptions& options,
                                                  std::shared_ptr<AuthHandler> auth_handler,
                                                  std::optional<codec::ConnackPacket>* refused) {
    const auto version = options.version();
    std::optional<std::vector<std::uint8_t>> auth_data;
    // Without an authentication method the handler is not asked for a first response, and
    // authentication data set in the options is not sent either.
    if (options.authentication_method) {
        if (auth_handler) {
            auto initial = co_await auth_handler->initial_response(*options.authentication_method);
            if (initial) {
                auth_data = std::move(*initial);
            } else {
                QLOG_WARN(kDirectTarget, "Auth handler initial_response failed: " + initial.error().to_string());
                // A handler that fails here does not end the attempt: the CONNECT goes out with
                // the data from the options, and the server decides.
                auth_data = options.authentication_data;
            }
        } else {
            auth_data = options.authentication_data;
        }
    }
    if (auto sent = co_await transport::packet_io::write_packet(transport, build_connect(options, auth_data), version); !sent)
        co_return fail(sent.error());
    QLOG_DEBUG(kDirectTarget, "CLIENT: Waiting for CONNACK or AUTH");
    // The same limit build_connect announces as Maximum Packet Size, so the reader holds the
    // server to what it was told.
    const std::size_t max_packet = options.effective_maximum_packet_size();
    for (;;) {
        auto packet = co_await transport::packet_io::read_packet(transport, buffer, version, max_packet);
        if (!packet) co_return fail(packet.error());
        if (auto* auth = std::get_if<codec::AuthPacket>(&*packet)) {
            QLOG_DEBUG(kDirectTarget,
                       fmt::format("CLIENT: Got AUTH with reason code: {}", codec::reason_name(auth->reason_code)));
            // Success in an AUTH does not finish the handshake; only a CONNACK does, so the loop
            // reads on.
            if (auth->reason_code == codec::ReasonCode::Success) {
                QLOG_DEBUG(kDirectTarget, "CLIENT: AUTH success, waiting for CONNACK");
                continue;
            }
            if (auth->reason_code != codec::ReasonCode::ContinueAuthentication) {
                QLOG_WARN(kDirectTarget, fmt::format("CLIENT: AUTH failed with reason code: {}",
                                                     codec::reason_name(auth->reason_code)));
                co_return fail(MqttError(ErrorKind::AuthenticationFailed));
            }
            // A challenge can arrive although no handler is set, for example when the first data
            // came from the options. Nothing could answer it, so the attempt fails.
            if (!auth_handler) co_return fail(MqttError(ErrorKind::AuthenticationFailed));
            auto method = auth->properties.string(codec::PropertyId::AuthenticationMethod);
            // Named first: GCC 12 copies a conditional temporary into the callee's
            // frame byte by byte, so its short text would point into a dead object.
            std::string method_name = method ? method->str() : std::string();
            auto challenge = authentication_data(auth->properties);
            auto answer = co_await auth_handler->handle_challenge(std::move(method_name), std::move(challenge));
            if (!answer) co_return fail(answer.error());
            if (auto* more = std::get_if<AuthContinue>(&*answer)) {
                if (auto sent = co_await transport::packet_io::write_packet(transport, auth_continue(options.authentication_method, more->data), version);
                    !sent)
                    co_return fail(sent.error());
                continue;
            }
            // The handler being satisfied sends nothing. The server still has to speak next, with
            // a CONNACK or a further AUTH.
            if (std::holds_alternative<AuthSuccess>(*answer)) {
                QLOG_DEBUG(kDirectTarget, "CLIENT: Auth handler indicated success, waiting for server response");
                continue;
            }
            // AuthAbort is the one alternative left at this point. An alternative added to the
            // variant needs its own branch above, or this std::get throws.
            QLOG_WARN(kDirectTarget, "CLIENT: Auth aborted: " + std::get<AuthAbort>(*answer).reason);
            co_return fail(MqttError(ErrorKind::AuthenticationFailed));
        }
        auto* connack = std::get_if<codec::ConnackPacket>(&*packet);
        if (!connack) co_return fail(MqttError::protocol("Expected CONNACK or AUTH"));
        QLOG_DEBUG(kDirectTarget,
                   fmt::format("CLIENT: Got CONNACK with reason code: {}", codec::reason_name(connack->reason_code)));
        if (connack->reason_code != codec::ReasonCode::Success) {
            // Copied before the CONNACK is moved into refused, because the error below still needs
            // the code.
            const auto code = connack->reason_code;
            if (refused) *refused = std::move(*connack);
            co_return fail(connection_refused(code));
        }
        co_return HandshakeResult{std::move(*connack)};
    }
}

}  // namespace

codec::AuthPacket auth_continue(const std::optional<std::string>& method, const std::vector<std::uint8_t>& data) {
    codec::AuthPacket auth;
    auth.reason_code = codec::ReasonCode::ContinueAuthentication;
    (void)auth.properties.add_string(codec::PropertyId::AuthenticationMethod, method.value_or(std::string()));
    (void)auth.properties.add_binary(codec::PropertyId::AuthenticationData, codec::SharedBytes::copy_of(data));
    return auth;
}

// Tells an absent property from an empty one: no Authentication Data gives nullopt, data of length
// zero gives an empty vector. The bytes are copied, so the result may outlive the packet.
std::optional<std::vector<std::uint8_t>> authentication_data(const codec::Properties& properties) {
    auto b = properties.binary(codec::PropertyId::AuthenticationData);
    if (!b) return std::nullopt;
    return std::vector<std::uint8_t>(b->begin(), b->end());
}

// Fractions of a second are cut off and negative values become 0, so -5 s gives 0. The range is
// checked before the cast, since 65536 cast to 16 bits would wrap to 0 and switch the keep-alive
// off instead of making it long. A successful connect calls this twice, so the warning shows
// twice.
std::uint16_t clamp_keep_alive(const ConnectOptions& options) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.keep_alive).count();
    if (secs <= 65535) return static_cast<std::uint16_t>(std::max<std::int64_t>(secs, 0));
    QLOG_WARN(kDirectTarget,
              fmt::format("Configured keep-alive {}s exceeds the u16 wire range; clamping to {}s", secs, 65535));
    return 65535;
}

// The keep-alive, the packet limit and the alias limit set here are used again by direct_connect
// for its side of the connection, so both must derive them from the options in the same way.
codec::ConnectPacket build_connect(const ConnectOptions& options, std::optional<std::vector<std::uint8_t>> auth_data) {
    codec::ConnectPacket c;
    c.protocol_level = codec::version_level(options.version());
    // The bridge mark is only set below MQTT 5.0; with protocol_v5 the option has no effect.
    c.bridge_mark = options.bridge_mark && !options.protocol_v5;
    c.clean_start = options.clean_start;
    c.keep_alive = clamp_keep_alive(options);
    c.client_id = options.client_id;
    c.will = options.will;
    c.username = options.username;
    if (options.password) c.password = codec::SharedBytes::copy_of(*options.password);
    using codec::PropertyId;
    // An option that is not set leaves its property out, and the protocol's default then applies.
    // The Maximum Packet Size is the exception and is added in each CONNECT.
    if (options.session_expiry_interval) (void)c.properties.add_integer(PropertyId::SessionExpiryInterval, *options.session_expiry_interval);
    if (options.receive_maximum) (void)c.properties.add_integer(PropertyId::ReceiveMaximum, *options.receive_maximum);
    (void)c.properties.add_integer(PropertyId::MaximumPacketSize, options.effective_maximum_packet_size());
    if (options.topic_alias_maximum) (void)c.properties.add_integer(PropertyId::TopicAliasMaximum, *options.topic_alias_maximum);
    // Authentication Data goes in only together with a method, as MQTT 5.0 makes data without a
    // method a protocol error.
    if (options.authentication_method) {
        (void)c.properties.add_string(PropertyId::AuthenticationMethod, *options.authentication_method);
        if (auth_data) (void)c.properties.add_binary(PropertyId::AuthenticationData, codec::SharedBytes::copy_of(*auth_data));
    }
    for (const auto& [name, value] : options.user_properties) c.properties.add_user_property(name, value);
    return c;
}

asio::awaitable<Result<HandshakeResult>> perform_handshake(transport::Transport& transport,
                                                           transport::packet_io::ReadBuffer& buffer,
                                                           const ConnectOptions& options,
                                                           std::shared_ptr<AuthHandler> auth_handler,
                                                           std::optional<codec::ConnackPacket>* refused) {
    using namespace asio::experimental::awaitable_operators;
    // Started before the CONNECT is written, so the time covers writing, all AUTH rounds and the
    // handler's own work, but not the opening of the transport.
    asio::steady_timer timer(co_await asio::this_coro::executor, options.connect_timeout);
    // The first side to succeed cancels the other. A failed exchange returns its error as a value
    // and does not throw, so a refusal also ends the race at once instead of waiting for the
    // timer.
    auto raced = co_await (exchange(transport, buffer, options, std::move(auth_handler), refused) ||
                           timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer. The cancelled exchange may have stopped in the middle of a packet, so
    // the transport can't be used further and is closed.
    if (raced.index() == 1) {
        transport.close();
        co_return fail(MqttError(ErrorKind::Timeout));
    }
    co_return std::move(std::get<0>(raced));
}

}  // namespace quenlo::client::direct
