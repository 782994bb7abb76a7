// BridgeConnection: connection cycles. A cycle tries the configured protocol
// (with its retries), then the fallback protocols; each protocol makes one
// pass over the primary broker and the backup brokers. Cycles are separated
// by the back-off delay until one succeeds, the attempt limit is reached or
// the bridge stops.
#include "broker/bridge/bridge_connection.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "broker/bridge/bridge_connect_options.hpp"
#include "broker/bridge/bridge_tls.hpp"
#include "broker/bridge/log_target.hpp"
#include "broker/bridge/quic_preparation.hpp"
#include "broker/bridge/reconnect_delay.hpp"
#include "broker/bridge/topic_mapping.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace asio = boost::asio;

// Suspends the calling coroutine without blocking its thread. The timer lives in the coroutine
// frame until the wait ends; with use_awaitable a cancelled wait leaves by exception instead of
// returning early.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Names for log lines only. The switch has no default, so a compiler can warn when a new protocol
// is left out; the last return covers a value outside the enumerators.
std::string_view protocol_name(config::BridgeProtocol p) {
    switch (p) {
        case config::BridgeProtocol::tcp: return "Tcp";
        case config::BridgeProtocol::tls: return "Tls";
        case config::BridgeProtocol::quic: return "Quic";
        case config::BridgeProtocol::quicsecure: return "QuicSecure";
    }
    return "Tcp";
}

}  // namespace

// Runs one cycle after another through connect_with_fallback and returns the broker reached, or
// the last cycle's error once the limit is hit. `attempt` starts at 1 on each call, while the
// status counter carries on from its earlier value.
asio::awaitable<BridgeResult<BrokerTarget>> BridgeConnection::connect_with_backoff() {
    const client::ConnectOptions options = build_connect_options(config_);
    for (std::uint32_t attempt = 1;; ++attempt) {
        {
            // The inner block releases the lock before the co_await below; a mutex held across a
            // suspension would block status readers for a whole cycle.
            std::lock_guard lock(status_mutex_);
            ++status_.connection_attempts;
        }
        auto reached = co_await connect_with_fallback(options);
        if (reached) {
            // Only a backup starts the health check. The primary reached through a fallback
            // protocol still counts as primary.
            if (!reached->is_primary() && config_.enable_failback) start_health_check();
            co_return reached;
        }
        // Tested after the failure and before the delay: with a limit of 3, the third failed cycle
        // returns at once. A limit of 0 still allows one cycle, and an unset limit never ends the
        // loop.
        if (config_.max_reconnect_attempts && attempt >= *config_.max_reconnect_attempts) {
            QLOG_ERROR(kConnectionTarget, fmt::format("Bridge '{}' exceeded max connection attempts ({})", config_.name,
                                                      *config_.max_reconnect_attempts));
            co_return reached;
        }
        const auto delay = apply_jitter(cycle_delay(config_, attempt), config_.retry_jitter);
        QLOG_WARN(kConnectionTarget,
                  fmt::format("Bridge '{}' connection attempt {} failed: {}, retrying in {}", config_.name, attempt,
                              reached.error().to_string(), delay_text(delay)));
        co_await sleep_for(delay);
        // The bridge may have been stopped during the delay, so the flag is read again before a
        // new cycle begins.
        if (!running_.load()) co_return fail(BridgeError::connection_failed("Bridge stopped"));
    }
}

// One cycle. The errors of the single passes are not handed on: the caller gets one general error,
// so the details must be logged or recorded inside the pass.
asio::awaitable<BridgeResult<BrokerTarget>> BridgeConnection::connect_with_fallback(
    const client::ConnectOptions& options) {
    // A configured 0 counts as 1, so the main protocol gets at least one pass.
    const std::uint32_t retries = std::max<std::uint32_t>(config_.connection_retries, 1);
    for (std::uint32_t a = 1; a <= retries; ++a) {
        auto reached = co_await connect_with_protocol(config_.protocol, options);
        if (reached) co_return reached;
        // No delay follows the last try: 3 retries mean three passes with two waits between them,
        // then straight on to the fallbacks.
        if (a < retries) {
            const auto delay = apply_jitter(config_.first_retry_delay.to_chrono(), config_.retry_jitter);
            QLOG_DEBUG(kConnectionTarget,
                       fmt::format("Bridge '{}' {} attempt {}/{} failed, retrying in {}", config_.name,
                                   protocol_name(config_.protocol), a, retries, delay_text(delay)));
            co_await sleep_for(delay);
        }
    }
    const auto fallbacks = fallback_protocols_to_try(config_);
    if (!fallbacks.empty()) {
        QLOG_WARN(kConnectionTarget,
                  fmt::format("Bridge '{}' primary protocol {} failed after {} attempts, trying fallbacks",
                              config_.name, protocol_name(config_.protocol), retries));
    }
    // Each fallback protocol gets a single pass with no retry or delay. An empty list falls
    // through to the error below.
    for (const auto protocol : fallbacks) {
        auto reached = co_await connect_with_protocol(protocol, options);
        if (reached) {
            QLOG_INFO(kConnectionTarget, fmt::format("Bridge '{}' connected via fallback protocol {}", config_.name,
                                                     protocol_name(protocol)));
            co_return reached;
        }
    }
    co_return fail(BridgeError::connection_failed(fmt::format("All protocols failed for bridge '{}'", config_.name)));
}

// One pass over the brokers in order, primary first. It returns the first broker that both accepts
// the connection and takes the remote subscriptions; any broker failing either step is recorded
// and the next one is tried.
asio::awaitable<BridgeResult<BrokerTarget>> BridgeConnection::connect_with_protocol(
    config::BridgeProtocol protocol, const client::ConnectOptions& options) {
    const bool quic = protocol == config::BridgeProtocol::quic || protocol == config::BridgeProtocol::quicsecure;
    // Plain tcp with use_tls set is treated as TLS, though protocol_name still logs it as "Tcp".
    // The use_tls setting has no effect on the QUIC protocols.
    const bool tls = protocol == config::BridgeProtocol::tls || (protocol == config::BridgeProtocol::tcp && config_.use_tls);
    const std::string scheme = quic ? (protocol == config::BridgeProtocol::quic ? "quic" : "quics") : "mqtt";
    // The suffix of the success lines, and the words of the failure lines.
    const std::string suffix = quic ? (protocol == config::BridgeProtocol::quic ? " (QUIC)" : " (QUICS)") : tls ? " (TLS)" : "";
    const std::string via = quic ? " via QUIC" : "";
    if (quic) {
        if (auto prepared = prepare_quic_pass(config_, protocol, *client_); !prepared) co_return fail(prepared.error());
    }

    // One broker: the primary (no index) or a backup. A TLS setting that
    // cannot be built ends the pass.
    const std::size_t count = config_.backup_brokers.size() + 1;
    for (std::size_t n = 0; n < count; ++n) {
        // Index 0 is the primary and n maps to backup n - 1: with two backups, count is 3 and n =
        // 2 is backup_brokers[1].
        const std::optional<std::size_t> backup = n == 0 ? std::nullopt : std::optional<std::size_t>(n - 1);
        const std::string& address = backup ? config_.backup_brokers[*backup] : config_.remote_address;
        // A fresh copy for each broker, because the mark is decided per address and may be cleared
        // below; a change for one broker must not reach the next.
        client::ConnectOptions attempt = options;
        attempt.bridge_mark = mark_.offered(address);
        Result<void> connected;
        std::optional<MqttError> refusal;  // of the marked CONNECT asked again plain
        // Runs at most twice. The second round has bridge_mark false, which makes the break
        // condition true whatever the result. TLS settings are built again in that round because
        // the first set was moved into the client.
        for (;;) {
            if (tls) {
                auto settings = build_tls_config(config_, address);
                if (!settings) {
                    const BridgeError& e = settings.error();
                    // Logged here because connect_with_fallback drops this error. The cause names
                    // the file and is preferred; address errors carry none, so their own text is
                    // used.
                    tell_cause(log::Level::Error, fmt::format("Bridge '{}' cannot connect: {}", config_.name,
                                                              e.cause() ? *e.cause() : e.to_string()));
                    co_return fail(e);
                }
                connected = co_await client_->connect_with_tls(std::move(*settings), attempt);
            } else {
                connected = co_await client_->connect_with_options(scheme + "://" + address, attempt);
            }
            // A broker that does not take the mark is asked again at once without it.
            if (connected || !attempt.bridge_mark || !mark_.refused(connected.error())) break;
            refusal = connected.error();
            attempt.bridge_mark = false;
        }
        if (connected) {
            // The address is remembered as plain only once the plain CONNECT has worked. If that
            // fails too, the refusal proves nothing about the mark and is dropped.
            if (refusal) mark_.keep_plain(address, *refusal);
            // Over MQTT 3.1.1 only a broker that took the mark leaves the bridge's own messages out.
            echoes_expected_.store(!attempt.protocol_v5 && !attempt.bridge_mark);
            QLOG_INFO(
                kConnectionTarget,
                backup ? fmt::format("Bridge '{}' connected to backup broker: {}{}", config_.name, address, suffix)
                       : fmt::format("Bridge '{}' connected to primary broker: {}{}", config_.name, address, suffix));
            // The bridge is connected once its remote subscriptions are made:
            // a broker that refuses one, or never answers, is a failed broker.
            if (auto subscribed = co_await subscribe_remote_topics(); !subscribed) {
                // Must be asked before disconnect(), after which the client would be down in
                // either case. A broker that refused a subscription but kept the connection gets
                // no lost-connection line.
                if (!client_->is_connected())
                    tell_lost_connection(address + " before subscribing", BridgeError::client(subscribed.error()));
                (void)co_await client_->disconnect();
                clear_connection();
                record_connection_failure(BridgeError::client(subscribed.error()).to_string());
                // Goes on to the next broker and skips the failure lines below, which read
                // connected.error(); here the connect itself succeeded and holds no error.
                continue;
            }
            const BrokerTarget target = backup ? BrokerTarget::backup_at(*backup) : BrokerTarget::primary();
            // Marked only after subscribing, so a broker that drops the bridge earlier does not
            // start the settling time after which a repeated cause is logged again.
            causes_.connected(std::chrono::steady_clock::now());
            co_await on_connected(target, address);
            co_return target;
        }
        const std::string text = connected.error().to_string();
        QLOG_WARN(kConnectionTarget,
                  backup ? fmt::format("Failed to connect to backup broker {}{}: {}", address, via, text)
                         : fmt::format("Failed to connect to primary broker{}: {}", via, text));
        record_connection_failure(text);
    }
    co_return fail(BridgeError::connection_failed(quic ? "Failed to connect to any broker via QUIC"
                                                       : "Failed to connect to any broker"));
}

// The connected flag and the error text change under one lock, so a reader holding it sees both or
// neither.
void BridgeConnection::record_connection_failure(std::string text) {
    std::lock_guard lock(status_mutex_);
    set_connected_locked(false);
    status_.last_error = std::move(text);
}

}  // namespace quenlo::broker::bridge
