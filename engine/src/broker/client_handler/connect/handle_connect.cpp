// CONNECT: the checks of connect_rules in order around authentication, the
// will's authorisation, then the session (refused when the identifier's stored
// session belongs to another user), the CONNACK, the resumed in-flight
// exchanges and the stored queue. Every refusal is an ending Outcome carrying
// its CONNACK (but for an MQTT 3.1.1 will topic, which closes); the dispatch
// writes it.

#include "broker/client_handler/client_handler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/client_handler/connect/connect_rules.hpp"
#include "broker/client_handler/lifecycle/delayed_wills.hpp"
#include "broker/client_handler/log_target.hpp"
#include "broker/client_handler/publish/publish_authorization.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/storage/broker_storage.hpp"
#include "broker/storage/file_ops.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

Outcome refused(const connect::ConnectRefusal& r, bool request_problem_information) {
    return Outcome::end(r.error, connect::refusal_connack(r, request_problem_information));
}

Outcome not_authorized(bool request_problem_information) {
    return refused({codec::ReasonCode::NotAuthorized, std::nullopt, std::nullopt,
                    MqttError(ErrorKind::AuthenticationFailed)},
                   request_problem_information);
}

// The session lifetime the client asked for: MQTT 5.0 says it with the
// Session Expiry Interval (absent = 0) [MQTT-3.1.2-23]; an MQTT 3.1.1 clean
// session ends with the connection, a persistent one does not expire.
std::optional<std::uint32_t> requested_session_expiry(const codec::ConnectPacket& connect) {
    if (connect.protocol_level == 5) {
        return connect.properties.integer(codec::PropertyId::SessionExpiryInterval).value_or(0);
    }
    if (connect.clean_start) return 0u;
    return std::nullopt;
}

}  // namespace

asio::awaitable<Outcome> ClientHandler::handle_connect(codec::ConnectPacket connect) {
    const config::BrokerConfig& cfg = *ctx_->config;
    version_ = connect::connack_form(connect.protocol_level);
    if (busy_) busy_->writer.set_version(version_);
    const bool rpi = connect.properties.integer(codec::PropertyId::RequestProblemInformation).value_or(1) != 0;

    auto checked = connect::check_connect(
        connect, cfg,
        {transport_.has_verified_client_certificate(), transport_.kind_name(), peer_text(),
         transport_.client_certificate_names()});
    if (auto* refusal = std::get_if<connect::ConnectRefusal>(&checked)) co_return refused(*refusal, rpi);
    auto identity = std::get<connect::ConnectIdentity>(std::move(checked));
    request_problem_information_ = identity.request_problem_information;

    // Authentication.
    std::optional<auth_exchange::ConnectAuthenticated> enhanced;
    if (auto method = connect.properties.string(codec::PropertyId::AuthenticationMethod)) {
        if (!ctx_->auth->supports_enhanced_auth()) {
            co_return refused({codec::ReasonCode::BadAuthenticationMethod,
                               "Server does not support enhanced authentication", std::nullopt,
                               MqttError(ErrorKind::AuthenticationFailed)},
                              rpi);
        }
        std::string method_text(method->view());
        auto authenticated = co_await authenticate_enhanced_connect(connect, std::move(method_text), identity.client_id);
        if (!authenticated) co_return std::move(authenticated.error());
        user_id_ = authenticated->user_id;
        enhanced = std::move(*authenticated);
    } else {
        auto result = co_await ctx_->auth->authenticate(connect, peer_);
        if (!result) co_return Outcome::end(result.error());
        if (!result->authenticated) {
            QLOG_DEBUG(
                kConnectTarget, "Authentication failed",
                {{"client_id", identity.client_id}, {"reason", std::string(codec::reason_name(result->reason_code))}});
            co_return refused({result->reason_code, "Authentication failed", std::nullopt,
                               MqttError(ErrorKind::AuthenticationFailed)},
                              rpi);
        }
        user_id_ = result->user_id;
    }

    const auto peer = connect::bridge_peer(connect, identity.client_id, cfg);
    // A bridge may leave a will that tells its state on the broker's own
    // topics ("$SYS/broker/connection/<id>/state", a mosquitto bridge's
    // default), where no client writes here: the will is left out rather
    // than the bridge refused.
    if (connect.will && peer == connect::BridgePeer::Declared && publish::broker_topic(connect.will->topic)) {
        QLOG_DEBUG(kConnectTarget, "Bridge will on a broker topic left out",
                   {{"client_id", identity.client_id}, {"will_topic", connect.will->topic}});
        connect.will.reset();
    }
    if (auto refusal = connect::check_will_limits(connect, cfg, identity.client_id)) co_return refused(*refusal, rpi);
    if (auto refusal = connect::check_will_topic(connect, identity.client_id)) {
        if (version_ == codec::ProtocolVersion::V311) co_return Outcome::end(refusal->error);
        co_return refused(*refusal, rpi);
    }
    // The will is authorised now as well as when it is published: a client
    // learns at once that its will would never go out.
    if (connect.will && !co_await publish::authorize_client_publish(*ctx_->auth, identity.client_id, user_id_,
                                                                     connect.will->topic)) {
        QLOG_WARN(kConnectTarget, "Rejecting connection: Will Topic not authorized",
                  {{"client_id", identity.client_id}, {"will_topic", connect.will->topic}});
        co_return not_authorized(rpi);
    }

    // The client's settings.
    client_id_ = identity.client_id;
    keep_alive_secs_ = connect.keep_alive;
    const auto receive_maximum =
        static_cast<std::uint16_t>(connect.properties.integer(codec::PropertyId::ReceiveMaximum).value_or(65535));
    outbound_.set_receive_maximum(std::min(receive_maximum, kMaxOutboundInFlight));
    client_max_packet_size_ = connect.properties.integer(codec::PropertyId::MaximumPacketSize);
    bridge_peer_ = peer;
    session_expiry_ = requested_session_expiry(connect);
    if (connect.will) will_ = std::make_shared<const codec::WillMessage>(*connect.will);
    QLOG_DEBUG(kConnectTarget, "Client connection limits",
               {{"client_id", *client_id_},
                {"receive_maximum", std::to_string(receive_maximum)},
                {"max_packet_size", client_max_packet_size_ ? std::to_string(*client_max_packet_size_) : "None"}});

    // A stored session belongs to the identity it was made under (none for an
    // anonymous connection): any other identity is refused, whatever its clean
    // start, before anything of the session, its owner's live connection or
    // its delayed will is touched. Asked again once the session is held: a
    // connection that held it meanwhile may have made it anew.
    if (auto refusal = co_await refuse_other_owner(rpi)) co_return std::move(*refusal);
    if (auto taken = co_await take_session(); !taken) co_return Outcome::end(taken.error());
    if (auto refusal = co_await refuse_other_owner(rpi)) co_return std::move(*refusal);

    // A will still waiting from this client's previous connection is void now.
    ctx_->delayed_wills->cancel(*client_id_);

    auto session_present = co_await restore_session(connect);
    if (!session_present) {
        // A full disk is a refusal the client is told of (the storage logs
        // the failed write, once for the whole burst).
        if (storage::is_out_of_space(session_present.error())) {
            QLOG_DEBUG(kConnectTarget, "Refusing connection: the session could not be stored",
                       {{"client_id", *client_id_}, {"error", session_present.error().to_string()}});
            co_return refused({codec::ReasonCode::QuotaExceeded, "Session not stored: storage is full", std::nullopt,
                               session_present.error()},
                              rpi);
        }
        co_return Outcome::end(session_present.error());
    }

    codec::ConnackPacket ack{*session_present, codec::ReasonCode::Success, {}};
    if (version_ == codec::ProtocolVersion::V5) {
        auto props = connect::connack_properties(cfg, identity.assigned_client_id,
                                                 identity.request_response_information, *client_id_);
        ack.properties = std::move(props.properties);
        if (props.server_keep_alive) keep_alive_secs_ = *props.server_keep_alive;
        // The exchange's method, and its last data (a challenge-response
        // server proof) for the client to check [MQTT-3.2.2.3.17].
        if (enhanced) {
            (void)ack.properties.add_string(codec::PropertyId::AuthenticationMethod, enhanced->auth_method);
            if (enhanced->auth_data)
                (void)ack.properties.add_binary(codec::PropertyId::AuthenticationData,
                                                codec::SharedBytes::copy_of(*enhanced->auth_data));
        }
    }
    QLOG_DEBUG(kConnectTarget, "Sending CONNACK",
               {{"client_id", *client_id_},
                {"session_present", *session_present ? "true" : "false"},
                {"assigned_client_id", identity.assigned_client_id.value_or("None")}});
    if (auto r = writer().append(ack); !r) co_return Outcome::end(r.error());
    if (auto r = co_await writer().flush(transport_); !r) co_return Outcome::end(r.error());
    QLOG_DEBUG(kConnectTarget, "CONNACK sent successfully");

    if (*session_present) {
        // In-flight exchanges resume before queued messages are handed over,
        // which happens once the connection is registered.
        if (auto r = co_await resume_inflight(); !r) co_return Outcome::end(r.error());
        stored_queue_ = StoredQueue::Behind;
        if (auto r = co_await writer().flush(transport_); !r) co_return Outcome::end(r.error());
    }
    co_return Outcome{};
}

asio::awaitable<std::optional<Outcome>> ClientHandler::refuse_other_owner(bool request_problem_information) {
    if (!ctx_->storage) co_return std::nullopt;
    auto stored = co_await ctx_->storage->get_session(*client_id_);
    if (!stored) co_return Outcome::end(stored.error());
    if (!stored->has_value() || (*stored)->user_id == user_id_) co_return std::nullopt;
    QLOG_WARN(kConnectTarget, "Session user mismatch, rejecting connection",
              {{"client_id", *client_id_},
               {"session_user", (*stored)->user_id.value_or("None")},
               {"current_user", user_id_.value_or("None")}});
    co_return not_authorized(request_problem_information);
}

}  // namespace quenlo::broker::client_handler
