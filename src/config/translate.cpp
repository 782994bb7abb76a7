/*
 * Turns the settings into the engine's configuration in a fixed order: check, directories, derived
 * files, configuration value, engine validation. Each step relies on the ones before it, as the
 * files need their directory and the directories are touched only once the check has found no
 * error. The helpers at the top each build one part from their arguments alone; the file system
 * work is started from prepare_broker_config. One list of accepted accounts feeds both derived
 * files, so they cannot disagree on who was left out.
 */
#include "config/translate.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "broker/auth/providers/password_hash.hpp"
#include "config/accounts.hpp"
#include "config/atomic_file.hpp"
#include "config/derived_files.hpp"
#include "config/runtime_dir.hpp"
#include "config/log_target.hpp"
#include "config/settings_check.hpp"
#include "config/text.hpp"
#include "log/log.hpp"

namespace vantrel::config {
namespace {

namespace qc = quenlo::broker::config;

qc::SocketAddress listener_address(BindMode mode, std::uint16_t port) {
    return mode == BindMode::LocalOnly ? qc::SocketAddress::v4({127, 0, 0, 1}, port)
                                       : qc::SocketAddress::v4({0, 0, 0, 0}, port);
}

// Empty text becomes nullopt, so a username of blanks only, once trimmed, reaches the engine as
// absent and not as an empty name.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// "host:port", with an IPv6 literal in brackets so that the port stays apart.
std::string remote_address(std::string_view host, std::uint16_t port) {
    const std::string p = std::to_string(port);
    // Brackets are added only when the host has a colon, is not bracketed yet and parses as an
    // address once bracketed: "::1" with port 1883 gives "[::1]:1883", while "[::1]" is kept as it
    // is. Any other host with a colon is passed on unchanged. The colon test comes first, so
    // front() is never called on an empty host.
    if (host.find(':') != std::string_view::npos && host.front() != '[' &&
        qc::parse_socket_address("[" + std::string(host) + "]:" + p))
        return "[" + std::string(host) + "]:" + p;
    return std::string(host) + ":" + p;
}

qc::AuthConfig make_auth_config(bool anonymous_mode, bool require_auth, const std::filesystem::path& runtime_dir) {
    qc::AuthConfig auth;  // rate limiter: the engine's default, on
    // Returns before the two files are named. They are still written by prepare_broker_config, but
    // this configuration does not point to them.
    if (anonymous_mode) {
        auth.allow_anonymous = true;
        auth.auth_method = qc::AuthMethod::None;
        return auth;
    }
    auth.allow_anonymous = !require_auth;
    auth.password_file = runtime_dir / "passwords.txt";
    auth.acl_file = runtime_dir / "acl.txt";
    auth.auth_method = qc::AuthMethod::Password;
    return auth;
}

qc::StorageConfig make_storage_config(const StandaloneBrokerConfig& s, const std::filesystem::path& state_dir) {
    qc::StorageConfig storage;
    storage.backend = qc::StorageBackend::Memory;
    storage.enable_persistence = s.persist_retained;
    storage.persist_retained_only = true;
    // Three cases: no setting gives the state directory's "storage", a path is used trimmed, and a
    // setting of blanks only leaves base_dir at the engine's default.
    if (!s.storage_dir) {
        storage.base_dir = state_dir / "storage";
    } else if (const std::string_view dir = trim(*s.storage_dir); !dir.empty()) {
        storage.base_dir = std::string(dir);
    }
    return storage;
}

}  // namespace

std::optional<qc::BridgeConfig> make_bridge_config(const BrokerBridgeSettings& b) {
    const std::string_view host = trim(b.host);
    const std::string_view forward = trim(b.forward_topic);
    const std::string_view subscription = trim(b.subscription_topic);
    // The values are judged after trimming, so a host or topic of blanks counts as absent. One
    // topic of the two is enough.
    if (!b.enabled || host.empty() || (forward.empty() && subscription.empty())) return std::nullopt;

    qc::BridgeConfig c;
    c.name = "vantrel_bridge";
    c.remote_address = remote_address(host, b.port);
    c.client_id = std::string(trim(b.client_id));
    c.username = non_empty(trim(b.username));
    c.password = non_empty(trim(b.password));
    c.protocol = b.use_tls ? qc::BridgeProtocol::tls : qc::BridgeProtocol::tcp;
    c.use_tls = b.use_tls;
    // A CA file left in the settings is ignored while TLS is off.
    if (b.use_tls) c.ca_file = non_empty(trim(b.ca_certfile));
    c.protocol_version = b.proto == BridgeProto::Mqtt5 ? qc::BridgeProtocolVersion::mqttv50
                                                        : qc::BridgeProtocolVersion::mqttv311;
    // Directions are seen from this broker: the forward topic goes out to the remote side, the
    // subscription topic comes in from it.
    if (!forward.empty())
        c.topics.push_back({std::string(forward), qc::TopicDirection::out, qc::QoS::AtLeastOnce, {}, {}});
    if (!subscription.empty())
        c.topics.push_back({std::string(subscription), qc::TopicDirection::in, qc::QoS::AtLeastOnce, {}, {}});
    c.clean_start = false;
    c.connection_retries = 2;
    c.keepalive = 60;
    c.try_private = true;
    c.fallback_tcp = false;
    c.reconnect_delay = qc::Duration::from_secs(5);
    c.initial_reconnect_delay = qc::Duration::from_secs(5);
    c.max_reconnect_delay = qc::Duration::from_secs(300);
    c.backoff_multiplier = 2.0;
    c.max_reconnect_attempts = std::nullopt;
    c.first_retry_delay = qc::Duration::from_secs(1);
    c.retry_jitter = true;
    c.primary_health_check_interval = qc::Duration::from_secs(30);
    c.enable_failback = true;
    c.loop_prevention_ttl = qc::Duration::from_secs(60);
    c.loop_prevention_cache_size = 10000;
    return c;
}

std::expected<qc::BrokerConfig, std::string> prepare_broker_config(const StandaloneBrokerConfig& s,
                                                                    const std::filesystem::path& runtime_dir,
                                                                    const std::filesystem::path& state_dir) {
    const std::vector<SettingsIssue> issues = check_settings(s);
    // The warnings name the accounts left out: the operator needs them most
    // when an error stops the start as well.
    for (const auto& issue : issues) {
        if (issue.level == IssueLevel::Warning) QLOG_WARN(kConfigTarget, "Settings warning", {{"warning", issue.text}});
    }
    if (auto error = first_error(issues)) return std::unexpected(*error);

    if (auto ok = ensure_private_dir(runtime_dir); !ok)
        return std::unexpected("Не удалось создать runtime-каталог: " + ok.error());
    // The condition matches the case where make_storage_config picks the state directory and data
    // will be kept there; change the two together. With persistence off, base_dir still names that
    // directory but it is not created here.
    if (!s.storage_dir && s.persist_retained) {
        if (auto ok = ensure_private_dir(state_dir); !ok)
            return std::unexpected("Не удалось создать каталог данных: " + ok.error());
    }

    // The accounts given to the broker; the check above has reported the others.
    std::vector<const BrokerUser*> accounts;
    // The bridge's client id is part of the test, because an account under the bridge's own name
    // is refused. The list holds pointers into s.users, which stays unchanged for the whole call.
    for (const auto& user : s.users) {
        if (user.enabled && !account_problem(user, s.bridge.client_id)) accounts.push_back(&user);
    }

    std::vector<PasswordLine> password_lines;
    for (const BrokerUser* user : accounts) {
        // A hash wins over a plain password. An account with neither gets no password line but
        // stays in the list, so the ACL file still has its rules.
        if (const std::string_view hash = trim(user->password_hash); !hash.empty()) {
            password_lines.push_back({user->username, std::string(hash)});
        } else if (const std::string_view password = trim(user->password); !password.empty()) {
            auto hashed = quenlo::broker::auth::providers::hash_password(password);
            // A failed hash ends the call before either file is written.
            if (!hashed) return std::unexpected(hashed.error().to_string());
            password_lines.push_back({user->username, std::move(*hashed)});
        }
    }
    // The mode follows the accounts switched on, whether or not the broker can
    // take them: an enabled account that was refused still means user mode.
    const bool anonymous_mode =
        !s.require_auth && std::none_of(s.users.begin(), s.users.end(), [](const BrokerUser& u) { return u.enabled; });

    // Both files are written in every mode, anonymous included. The password file goes first, so
    // when the ACL file fails, the new passwords.txt is already in place.
    if (auto ok = write_file_atomically(runtime_dir / "passwords.txt", password_file_text(password_lines)); !ok)
        return std::unexpected("Не удалось записать passwords.txt: " + ok.error());
    if (auto ok = write_file_atomically(runtime_dir / "acl.txt", acl_file_text(s, accounts)); !ok)
        return std::unexpected("Не удалось записать acl.txt: " + ok.error());

    qc::BrokerConfig config;
    config.bind_addresses = {listener_address(s.bind_mode, s.mqtt_port)};
    config.auth_config = make_auth_config(anonymous_mode, s.require_auth, runtime_dir);
    config.storage_config = make_storage_config(s, state_dir);
    if (s.websocket_enabled) {
        config.websocket_config = qc::WebSocketConfig{}.with_bind_address(listener_address(s.bind_mode, s.websocket_port));
        config.websocket_config->path = "/mqtt";
    }
    if (s.tls.enabled) {
        qc::TlsConfig tls = qc::TlsConfig::make(std::string(trim(s.tls.certfile)), std::string(trim(s.tls.keyfile)));
        tls.bind_addresses = {listener_address(s.bind_mode, s.tls.port)};
        // The CA file and the demand for a client certificate apply only under verify_peer;
        // fail_if_no_peer_cert alone has no effect.
        if (s.tls.verify_peer) {
            tls = std::move(tls).with_ca_file(std::string(trim(s.tls.cacertfile)));
            tls.require_client_cert = s.tls.fail_if_no_peer_cert;
        }
        config.tls_config = std::move(tls);
        // Nested in the TLS branch, since the secure WebSocket listener has no certificate
        // settings of its own: websocket_tls_enabled without TLS yields no listener.
        if (s.websocket_tls_enabled) {
            qc::WebSocketConfig wss =
                qc::WebSocketConfig{}.with_bind_address(listener_address(s.bind_mode, s.websocket_tls_port));
            wss.path = "/mqtt";
            wss.use_tls = true;
            config.websocket_tls_config = std::move(wss);
        }
    }
    if (auto bridge = make_bridge_config(s.bridge)) config.bridges.push_back(std::move(*bridge));

    // The engine judges the finished configuration last. A refusal here comes after the
    // directories and files were made, and they stay.
    if (auto ok = config.validate(); !ok) return std::unexpected(ok.error().to_string());
    return config;
}

}  // namespace vantrel::config
