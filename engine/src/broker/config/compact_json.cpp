/*
 * Writes a BrokerConfig as text by overload resolution: a record's value overload opens an Object,
 * names its members and hands their values back to value, so the walk recurses down to numbers,
 * strings and lists. All output goes to one caller-owned string, and the order of the text is the
 * order of the member calls. A false result travels up the && chains without further output, and
 * write_broker_config_json turns it into the error text. content_hash hashes the result of the
 * same walk, so a field without a member call could change unnoticed.
 */
#include "broker/config/compact_json.hpp"

#include <cmath>
#include <concepts>
#include <type_traits>

#include "broker/config/json_text.hpp"
#include "broker/config/jwt_config.hpp"
#include "crypto/siphash.hpp"
#include "broker/config/utf8.hpp"

namespace quenlo::broker::config {
namespace {

constexpr const char* kInvalidPath = "path contains invalid UTF-8 characters";

// Admits an enum when a variant_names overload exists for it. The number overloads don't take
// scoped enums, so a new scoped enum without a name table fails to compile instead of being
// written as a number.
template <typename T>
concept NamedEnum = std::is_enum_v<T> && requires(T v) { variant_names(v); };

// Every `value` overload appends one JSON value and returns false only after a
// path failure, which stops the whole write at once (nothing is rolled back).
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // One object, members separated by commas.
    class Object {
    public:
        // The brace goes out on construction, and end() closes it explicitly. A destructor that
        // closed it would also add a brace after a failed path, where the text has to stop at
        // once.
        explicit Object(Writer& w) : w_(w) { w_.out_.push_back('{'); }

        // Key and colon are written before the value is tried, so after a failure the text ends
        // with the key, for example "acl_file":. The member's static type picks the overload,
        // which is how nested records, lists and optionals recurse.
        template <typename T>
        bool member(std::string_view key, const T& v) {
            name(key);
            return w_.value(v);
        }
        // An absent optional counts as success and touches neither the text nor first_, so the
        // chain goes on. A present value is written even when it is false, 0 or empty.
        template <typename T>
        bool member_if_present(std::string_view key, const std::optional<T>& v) {
            return !v || member(key, *v);
        }
        bool end() {
            w_.out_.push_back('}');
            return true;
        }

    private:
        // The comma goes in front of a member, because while one is being written it isn't known
        // whether the optional ones after it will appear.
        void name(std::string_view key) {
            if (!first_) w_.out_.push_back(',');
            first_ = false;
            append_json_string(w_.out_, key);
            w_.out_.push_back(':');
        }

        Writer& w_;
        bool first_ = true;
    };

    bool value(bool b) {
        out_ += b ? "true" : "false";
        return true;
    }

    // Widening gives one conversion for all widths: a std::uint8_t of 2 comes out as the digit 2,
    // not as a character. bool also satisfies std::unsigned_integral and is excluded, so that it
    // stays true or false.
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    bool value(T n) {
        out_ += std::to_string(static_cast<std::uint64_t>(n));
        return true;
    }

    // JSON has no notation for infinity or NaN, so both become null. The text of finite values
    // still separates neighbouring doubles: 2.0 and 2.0000000000000004 come out different.
    bool value(double d) {
        out_ += std::isfinite(d) ? format_json_f64(d) : "null";
        return true;
    }

    // Bytes are not checked as UTF-8 here: a text holding the byte 0xFF is copied unchanged and
    // the write succeeds, unlike for a path.
    bool value(const std::string& s) {
        append_json_string(out_, s);
        return true;
    }

    // A false result starts here; the other overloads just pass it on. The check precedes the
    // append, so nothing of a bad path is written. Paths are not normalised: ./mqtt_storage and
    // ./mqtt_storage/ give different texts.
    bool value(const std::filesystem::path& p) {
        if (!is_valid_utf8(p.native())) return false;
        append_json_string(out_, p.native());
        return true;
    }

    bool value(const Duration& d) {
        append_json_string(out_, format_duration(d));
        return true;
    }

    bool value(const SocketAddress& a) {
        append_json_string(out_, format_socket_address(a));
        return true;
    }

    template <NamedEnum E>
    bool value(E e) {
        append_json_string(out_, variant_name(e));
        return true;
    }

    // Keeps absent and empty apart: an absent response_information is null, an empty one is a pair
    // of quotes. A present value recurses into the overload for its own type.
    template <typename T>
    bool value(const std::optional<T>& v) {
        if (!v) {
            out_ += "null";
            return true;
        }
        return value(*v);
    }

    template <typename T>
    bool value(const codec::HeapOptional<T>& v) {
        if (!v) {
            out_ += "null";
            return true;
        }
        return value(*v);
    }

    // Elements keep their order, so swapping two bind addresses changes the text. The bytes 0, 7,
    // 255 become [0,7,255]. After a failed element the bracket stays open.
    template <typename T>
    bool value(const std::vector<T>& list) {
        out_.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_.push_back(',');
            if (!value(list[i])) return false;
        }
        out_.push_back(']');
        return true;
    }

    // This pattern serves the record overloads below: && runs left to right and stops at the first
    // false, which gives both the member order and the stop after a bad path. A new field needs a
    // member call at its declared place, or a change to it won't reach the hash.
    bool value(const RateLimitConfig& r) {
        Object o(*this);
        return o.member("enabled", r.enabled) && o.member("max_attempts", r.max_attempts) &&
               o.member("window_secs", r.window_secs) && o.member("lockout_secs", r.lockout_secs) && o.end();
    }

    // The key file appears by name, not by content, so replacing the file under the same name
    // leaves text and hash as they were.
    bool value(const JwtConfig& j) {
        Object o(*this);
        return o.member("algorithm", j.algorithm) && o.member("secret_or_key_file", j.secret_or_key_file) &&
               o.member("issuer", j.issuer) && o.member("audience", j.audience) &&
               o.member("clock_skew_secs", j.clock_skew_secs) && o.end();
    }

    bool value(const JwtKeySource::StaticFile& s) {
        Object o(*this);
        return o.member("algorithm", s.algorithm) && o.member("path", s.path) && o.end();
    }

    bool value(const JwtKeySource::Jwks& s) {
        Object o(*this);
        return o.member("uri", s.uri) && o.member("fallback_key_file", s.fallback_key_file) &&
               o.member("refresh_interval_secs", s.refresh_interval_secs) &&
               o.member("cache_ttl_secs", s.cache_ttl_secs) && o.end();
    }

    bool value(const JwtKeySource& k) {
        Object o(*this);
        const std::string_view variant = variant_name(k.kind());
        // The tag comes from kind() and the body from the held alternative, giving
        // {"StaticFile":{"algorithm":"ES256","path":"a.pem"}}. std::visit needs a value overload
        // for each alternative, so a new key source has to bring one before this compiles.
        const bool ok = std::visit([&](const auto& v) { return o.member(variant, v); }, k.value);
        return ok && o.end();
    }

    // Any is a bare string and its text is left out, so this return has to come before the Object
    // writes its brace. Other kinds give one member, named by the kind.
    bool value(const ClaimPattern& p) {
        if (p.kind == ClaimPatternKind::Any) return value(variant_name(p.kind));
        Object o(*this);
        return o.member(variant_name(p.kind), p.text) && o.end();
    }

    bool value(const JwtRoleMapping& m) {
        Object o(*this);
        return o.member("claim_path", m.claim_path) && o.member("pattern", m.pattern) &&
               o.member("assign_roles", m.assign_roles) && o.end();
    }

    // role_mappings recurses through the list overload into JwtRoleMapping and on to ClaimPattern.
    // A disabled issuer is still written in full.
    bool value(const JwtIssuerConfig& i) {
        Object o(*this);
        return o.member("name", i.name) && o.member("issuer", i.issuer) && o.member("key_source", i.key_source) &&
               o.member("audience", i.audience) && o.member("clock_skew_secs", i.clock_skew_secs) &&
               o.member("auth_mode", i.auth_mode) && o.member("role_mappings", i.role_mappings) &&
               o.member("default_roles", i.default_roles) &&
               o.member("trusted_role_claims", i.trusted_role_claims) &&
               o.member("session_scoped_roles", i.session_scoped_roles) &&
               o.member("issuer_prefix", i.issuer_prefix) && o.member("enabled", i.enabled) &&
               o.member("role_merge_mode", i.role_merge_mode) && o.end();
    }

    bool value(const FederatedJwtConfig& f) {
        Object o(*this);
        return o.member("issuers", f.issuers) && o.member("clock_skew_secs", f.clock_skew_secs) && o.end();
    }

    bool value(const AuthConfig& a) {
        Object o(*this);
        return o.member("allow_anonymous", a.allow_anonymous) && o.member("password_file", a.password_file) &&
               o.member("acl_file", a.acl_file) && o.member("auth_method", a.auth_method) &&
               o.member("auth_data", a.auth_data) && o.member("scram_file", a.scram_file) &&
               o.member("jwt_config", a.jwt_config) &&
               o.member("federated_jwt_config", a.federated_jwt_config) &&
               o.member("rate_limit", a.rate_limit) && o.end();
    }

    bool value(const TlsConfig& t) {
        Object o(*this);
        return o.member("cert_file", t.cert_file) && o.member("key_file", t.key_file) &&
               o.member("ca_file", t.ca_file) && o.member("require_client_cert", t.require_client_cert) &&
               o.member("bind_addresses", t.bind_addresses) && o.end();
    }

    bool value(const WebSocketConfig& w) {
        Object o(*this);
        return o.member("bind_addresses", w.bind_addresses) && o.member("path", w.path) &&
               o.member("subprotocol", w.subprotocol) && o.member("use_tls", w.use_tls) && o.end();
    }

    bool value(const QuicConfig& q) {
        Object o(*this);
        return o.member("cert_file", q.cert_file) && o.member("key_file", q.key_file) &&
               o.member("ca_file", q.ca_file) && o.member("require_client_cert", q.require_client_cert) &&
               o.member("bind_addresses", q.bind_addresses) &&
               o.member("enable_early_data", q.enable_early_data) && o.end();
    }

    bool value(const ClusterListenerConfig& c) {
        Object o(*this);
        return o.member("bind_addresses", c.bind_addresses) && o.member("transport", c.transport) &&
               o.member("cert_file", c.cert_file) && o.member("key_file", c.key_file) &&
               o.member("ca_file", c.ca_file) && o.member("require_client_cert", c.require_client_cert) &&
               o.end();
    }

    bool value(const StorageConfig& s) {
        Object o(*this);
        return o.member("backend", s.backend) && o.member("base_dir", s.base_dir) &&
               o.member("cleanup_interval", s.cleanup_interval) &&
               o.member("enable_persistence", s.enable_persistence) &&
               o.member("persist_retained_only", s.persist_retained_only) && o.end();
    }

    bool value(const ChangeOnlyDeliveryConfig& c) {
        Object o(*this);
        return o.member("enabled", c.enabled) && o.member("topic_patterns", c.topic_patterns) && o.end();
    }

    bool value(const EchoSuppressionConfig& e) {
        Object o(*this);
        return o.member("enabled", e.enabled) && o.member("property_key", e.property_key) && o.end();
    }

    // A present balancer without backends gives {"backends":[]} and an absent one null, so the
    // texts differ.
    bool value(const LoadBalancerConfig& l) {
        Object o(*this);
        return o.member("backends", l.backends) && o.end();
    }

    bool value(const TopicMapping& t) {
        Object o(*this);
        return o.member("pattern", t.pattern) && o.member("direction", t.direction) && o.member("qos", t.qos) &&
               o.member_if_present("local_prefix", t.local_prefix) &&
               o.member_if_present("remote_prefix", t.remote_prefix) && o.end();
    }

    // Three rules meet here: an absent username or password shows as null, member_if_present drops
    // the key, and the || terms drop two fields at their default. A dropped key stands for one
    // state, so the states stay distinct: max_reconnect_attempts of 0 is written, while no limit
    // leaves the key out.
    bool value(const BridgeConfig& b) {
        Object o(*this);
        // An empty fallback_protocols short-circuits its || term to true and the chain goes on.
        // The parentheses are needed because && binds tighter than ||.
        return o.member("name", b.name) && o.member("remote_address", b.remote_address) &&
               o.member("client_id", b.client_id) && o.member("username", b.username) &&
               o.member("password", b.password) && o.member("protocol", b.protocol) &&
               o.member("use_tls", b.use_tls) && o.member_if_present("tls_server_name", b.tls_server_name) &&
               o.member_if_present("ca_file", b.ca_file) &&
               o.member_if_present("client_cert_file", b.client_cert_file) &&
               o.member_if_present("client_key_file", b.client_key_file) &&
               o.member_if_present("insecure", b.insecure) &&
               o.member_if_present("quic_stream_strategy", b.quic_stream_strategy) &&
               o.member_if_present("quic_flow_headers", b.quic_flow_headers) &&
               o.member_if_present("quic_datagrams", b.quic_datagrams) &&
               o.member_if_present("quic_max_streams", b.quic_max_streams) &&
               (b.fallback_protocols.empty() || o.member("fallback_protocols", b.fallback_protocols)) &&
               (!b.fallback_tcp || o.member("fallback_tcp", b.fallback_tcp)) &&
               o.member_if_present("alpn_protocols", b.alpn_protocols) &&
               o.member("try_private", b.try_private) && o.member("clean_start", b.clean_start) &&
               o.member("keepalive", b.keepalive) && o.member("protocol_version", b.protocol_version) &&
               o.member("reconnect_delay", b.reconnect_delay) &&
               o.member("initial_reconnect_delay", b.initial_reconnect_delay) &&
               o.member("max_reconnect_delay", b.max_reconnect_delay) &&
               o.member("backoff_multiplier", b.backoff_multiplier) &&
               o.member_if_present("max_reconnect_attempts", b.max_reconnect_attempts) &&
               o.member("connection_retries", b.connection_retries) &&
               o.member("first_retry_delay", b.first_retry_delay) && o.member("retry_jitter", b.retry_jitter) &&
               o.member("backup_brokers", b.backup_brokers) &&
               o.member("primary_health_check_interval", b.primary_health_check_interval) &&
               o.member("enable_failback", b.enable_failback) && o.member("topics", b.topics) &&
               o.member("loop_prevention_ttl", b.loop_prevention_ttl) &&
               o.member("loop_prevention_cache_size", b.loop_prevention_cache_size) && o.end();
    }

    // The key order has to match kBrokerConfigFieldNames. Values are not validated: a max_clients
    // of 0 is written like any other number.
    bool value(const BrokerConfig& c) {
        Object o(*this);
        return o.member("bind_addresses", c.bind_addresses) && o.member("max_clients", c.max_clients) &&
               o.member("session_expiry_interval", c.session_expiry_interval) &&
               o.member("max_packet_size", c.max_packet_size) &&
               o.member("topic_alias_maximum", c.topic_alias_maximum) &&
               o.member("retain_available", c.retain_available) && o.member("maximum_qos", c.maximum_qos) &&
               o.member("wildcard_subscription_available", c.wildcard_subscription_available) &&
               o.member("subscription_identifier_available", c.subscription_identifier_available) &&
               o.member("shared_subscription_available", c.shared_subscription_available) &&
               o.member("max_subscriptions_per_client", c.max_subscriptions_per_client) &&
               o.member("max_retained_messages", c.max_retained_messages) &&
               o.member("max_retained_message_size", c.max_retained_message_size) &&
               o.member("client_channel_capacity", c.client_channel_capacity) &&
               o.member("server_keep_alive", c.server_keep_alive) &&
               o.member("server_receive_maximum", c.server_receive_maximum) &&
               o.member("response_information", c.response_information) &&
               o.member("auth_config", c.auth_config) && o.member("tls_config", c.tls_config) &&
               o.member("websocket_config", c.websocket_config) &&
               o.member("websocket_tls_config", c.websocket_tls_config) &&
               o.member("quic_config", c.quic_config) &&
               o.member("cluster_listener_config", c.cluster_listener_config) &&
               o.member("storage_config", c.storage_config) &&
               o.member("change_only_delivery_config", c.change_only_delivery_config) &&
               o.member("echo_suppression_config", c.echo_suppression_config) &&
               o.member("max_outbound_rate_per_client", c.max_outbound_rate_per_client) &&
               o.member("server_delivery_strategy", c.server_delivery_strategy) &&
               o.member("bridges", c.bridges) && o.member("load_balancer", c.load_balancer) && o.end();
    }

private:
    // Serves the bare kind name of a ClaimPattern. Don't pass a string literal to value: a pointer
    // converts to bool by a standard conversion, which beats the conversion to a string view, and
    // the output would be true.
    bool value(std::string_view s) {
        append_json_string(out_, s);
        return true;
    }

    std::string& out_;
};

}  // namespace

// Text already in the buffer stays in front, so a caller that reuses one has to clear it first,
// and has to cut it back itself after a failure.
std::expected<void, std::string> write_broker_config_json(const BrokerConfig& config, std::string& out) {
    Writer w(out);
    if (!w.value(config)) return std::unexpected(std::string(kInvalidPath));
    return {};
}

std::uint64_t content_hash(const BrokerConfig& config) {
    std::string text;
    // A failed write leaves partial text behind. Clearing it gives the records with an unwritable
    // path one common hash, whatever was written before the path.
    if (!write_broker_config_json(config, text)) text.clear();
    return crypto::hash_str(text);
}

}  // namespace quenlo::broker::config
