/*
 * Pins the compact JSON text from several sides: exact text for the default record and a minimal
 * bridge, key order for nested records, a new text and hash for each listed change, and the
 * partial text after a bad path. Three helpers carry most of it: compact() writes a record and
 * expects success, minimal_bridge() sets the required bridge fields, and full_config() fills the
 * optional records, whose text is then parsed back. The last tests call the helpers for string
 * escapes, number text and UTF-8 directly.
 */
#include "broker/config/compact_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "broker/config/json_text.hpp"
#include "broker/config/jwt_config.hpp"
#include "crypto/siphash.hpp"
#include "broker/config/utf8.hpp"

namespace quenlo::broker::config {
namespace {

std::string compact(const BrokerConfig& c) {
    std::string out;
    auto r = write_broker_config_json(c, out);
    // EXPECT, because ASSERT macros need a function that returns void. The streamed r.error() is
    // evaluated just when the check fails, so it isn't read from a successful result.
    EXPECT_TRUE(r.has_value()) << r.error();
    return out;
}

TEST(CompactJson, DefaultRecordGolden) {
    // The raw literals join without a separator, so each comma and brace must be inside a piece.
    // Changing a default or adding a field to the writer changes this text.
    const std::string expected =
        R"({"bind_addresses":["0.0.0.0:1883","[::]:1883"],"max_clients":10000,"session_expiry_interval":"1h",)"
        R"("max_packet_size":268435456,"topic_alias_maximum":65535,"retain_available":true,"maximum_qos":2,)"
        R"("wildcard_subscription_available":true,"subscription_identifier_available":true,)"
        R"("shared_subscription_available":true,"max_subscriptions_per_client":0,"max_retained_messages":0,)"
        R"("max_retained_message_size":0,"client_channel_capacity":10000,"server_keep_alive":null,)"
        R"("server_receive_maximum":null,"response_information":null,"auth_config":{"allow_anonymous":true,)"
        R"("password_file":null,"acl_file":null,"auth_method":"None","auth_data":null,"scram_file":null,)"
        R"("jwt_config":null,"federated_jwt_config":null,"rate_limit":{"enabled":true,"max_attempts":5,)"
        R"("window_secs":60,"lockout_secs":300}},"tls_config":null,"websocket_config":null,)"
        R"("websocket_tls_config":null,"quic_config":null,"cluster_listener_config":null,)"
        R"("storage_config":{"backend":"File","base_dir":"./mqtt_storage","cleanup_interval":"1h",)"
        R"("enable_persistence":true,"persist_retained_only":false},"change_only_delivery_config":)"
        R"({"enabled":false,"topic_patterns":[]},"echo_suppression_config":{"enabled":false,)"
        R"("property_key":"x-origin-client-id"},"max_outbound_rate_per_client":0,)"
        R"("server_delivery_strategy":"per_topic","bridges":[],"load_balancer":null})";
    EXPECT_EQ(compact(BrokerConfig{}), expected);
}

TEST(CompactJson, AppendsToTheBuffer) {
    std::string out = "prefix:";
    ASSERT_TRUE(write_broker_config_json(BrokerConfig{}, out).has_value());
    EXPECT_EQ(out, "prefix:" + compact(BrokerConfig{}));
}

// Meets the four conditions listed at BridgeConfig::validate with as little as possible. The rest
// stays at its default, so a test sees the effect of just the fields it sets itself.
BridgeConfig minimal_bridge() {
    BridgeConfig b;
    b.name = "up";
    b.remote_address = "broker.example:1883";
    b.client_id = "edge-1";
    b.topics.push_back(TopicMapping{"sensors/#", TopicDirection::out});
    return b;
}

TEST(CompactJson, MinimalBridgeLeavesOutAbsentMembers) {
    BrokerConfig c;
    c.bridges.push_back(minimal_bridge());
    const std::string text = compact(c);
    // One unbroken stretch from the bridges key to the closing bracket, so a key that should be
    // left out breaks the match wherever it turns up. It also shows the duration text: 300 seconds
    // as 5m, 60 seconds as 1m.
    const std::string expected_bridge =
        R"("bridges":[{"name":"up","remote_address":"broker.example:1883","client_id":"edge-1",)"
        R"("username":null,"password":null,"protocol":"tcp","use_tls":false,"try_private":true,)"
        R"("clean_start":false,"keepalive":60,"protocol_version":"mqttv50","reconnect_delay":"5s",)"
        R"("initial_reconnect_delay":"5s","max_reconnect_delay":"5m","backoff_multiplier":2.0,)"
        R"("connection_retries":3,"first_retry_delay":"1s","retry_jitter":true,"backup_brokers":[],)"
        R"("primary_health_check_interval":"30s","enable_failback":true,)"
        R"("topics":[{"pattern":"sensors/#","direction":"out","qos":"AtMostOnce"}],)"
        R"("loop_prevention_ttl":"1m","loop_prevention_cache_size":10000}],)";
    EXPECT_NE(text.find(expected_bridge), std::string::npos) << text;
}

TEST(CompactJson, BridgeOptionalMembersInDeclaredPlaces) {
    BrokerConfig c;
    BridgeConfig b = minimal_bridge();
    b.username = "u";
    b.tls_server_name = "broker.example";
    // Present but false, so it has to be written, whereas fallback_tcp loses its key at false. In
    // the same way max_reconnect_attempts of 0 below differs from an absent limit.
    b.insecure = false;
    b.quic_stream_strategy = QuicStreamStrategy::data_per_topic;
    b.quic_max_streams = 8;
    b.fallback_protocols = {BridgeProtocol::tls, BridgeProtocol::quicsecure};
    b.fallback_tcp = true;
    b.alpn_protocols = std::vector<std::string>{"mqtt"};
    b.max_reconnect_attempts = 0;
    b.backoff_multiplier = 1.5;
    b.topics[0].local_prefix = "in/";
    c.bridges.push_back(b);
    const std::string text = compact(c);
    // Each piece is a contiguous run of members with their neighbours, so place and commas are
    // checked too. Members left absent inside a run, such as ca_file between tls_server_name and
    // insecure, must not show up.
    for (const char* piece : {
             R"("username":"u","password":null,"protocol":"tcp","use_tls":false,"tls_server_name":"broker.example",)"
             R"("insecure":false,"quic_stream_strategy":"data_per_topic","quic_max_streams":8,)"
             R"("fallback_protocols":["tls","quicsecure"],"fallback_tcp":true,"alpn_protocols":["mqtt"],)"
             R"("try_private":true,)",
             R"("backoff_multiplier":1.5,"max_reconnect_attempts":0,"connection_retries":3,)",
             R"({"pattern":"sensors/#","direction":"out","qos":"AtMostOnce","local_prefix":"in/"})",
         }) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin " << text;
    }
    // fallback_tcp alone, without fallback protocols.
    c.bridges[0].fallback_protocols.clear();
    // The two fallback fields are dropped independently: with the list emptied, fallback_tcp
    // follows quic_max_streams directly.
    EXPECT_NE(compact(c).find(R"("quic_max_streams":8,"fallback_tcp":true,"alpn_protocols")"), std::string::npos);
}

// Every record with every optional member present, checked against the key
// lists of the file format, record by record.
BrokerConfig full_config() {
    BrokerConfig c;
    c.server_keep_alive = Duration::from_secs(90);
    c.server_receive_maximum = 100;
    c.response_information = "info";
    c.auth_config.password_file = "pw";
    c.auth_config.acl_file = "acl";
    // Holds both ends of the byte range, to show that bytes are written as numbers and not as
    // characters.
    c.auth_config.auth_data = std::vector<std::uint8_t>{0, 7, 255};
    c.auth_config.scram_file = "scram";
    c.auth_config.jwt_config = JwtConfig{JwtAlgorithm::RS256, "k.pem", "iss", "aud", 30};
    JwtIssuerConfig static_issuer;
    static_issuer.name = "a";
    static_issuer.issuer = "https://a";
    static_issuer.key_source.value = JwtKeySource::StaticFile{JwtAlgorithm::ES256, "a.pem"};
    static_issuer.role_mappings.push_back(
        JwtRoleMapping{"groups", *ClaimPattern::make(ClaimPatternKind::Equals, "admin"), {"admin"}});
    static_issuer.role_mappings.push_back(JwtRoleMapping{"sub", *ClaimPattern::make(ClaimPatternKind::Any, ""), {}});
    // A copy with another key source, so that the two issuers cover both forms and otherwise
    // agree. The checks below rely on the order: index 0 is the static file, index 1 the JWKS one.
    JwtIssuerConfig jwks_issuer = static_issuer;
    jwks_issuer.key_source.value = JwtKeySource::Jwks{"https://a/jwks", "fb.pem", 10, 20};
    c.auth_config.federated_jwt_config = FederatedJwtConfig{{static_issuer, jwks_issuer}, 5};
    c.tls_config = TlsConfig::make("c.pem", "k.pem").with_ca_file("ca.pem");
    c.websocket_config = WebSocketConfig{};
    c.websocket_tls_config = WebSocketConfig{}.with_bind_address(SocketAddress::v4({127, 0, 0, 1}, 9443));
    // Filled by position, so the values follow the struct's order: the first empty braces stand
    // for ca_file, the second for bind_addresses.
    c.quic_config = QuicConfig{"c.pem", "k.pem", {}, true, {}, true};
    c.cluster_listener_config = ClusterListenerConfig{{}, ClusterTransport::Quic, "c", "k", "ca", true};
    c.load_balancer = LoadBalancerConfig{{"x"}};
    // This bridge keeps its optional members absent; their places are covered by the bridge tests
    // above, and the table of key lists has no row for bridges.
    c.bridges.push_back(minimal_bridge());
    return c;
}

// ordered_json keeps the keys in the order of the text. Plain nlohmann::json sorts them, which
// would make a wrong order look right.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

TEST(CompactJson, EveryRecordWritesItsKeysInDeclarationOrder) {
    // Parsing also proves the text well-formed, since parse throws otherwise. The document is
    // const, so indexing can't add a missing key and the paths used below have to exist:
    // full_config must keep setting those records.
    const auto doc = nlohmann::ordered_json::parse(compact(full_config()));
    using Keys = std::vector<std::string>;
    // Taken from the file key list and not typed out, so the writer and kBrokerConfigFieldNames
    // are checked against each other.
    std::vector<std::string> root_keys(kBrokerConfigFieldNames.begin(), kBrokerConfigFieldNames.end());
    const auto& fed = doc["auth_config"]["federated_jwt_config"];
    struct Case {
        const char* what;
        const nlohmann::ordered_json& object;
        Keys keys;
    };
    const Case cases[] = {
        {"BrokerConfig", doc, root_keys},
        {"AuthConfig", doc["auth_config"],
         {"allow_anonymous", "password_file", "acl_file", "auth_method", "auth_data", "scram_file", "jwt_config",
          "federated_jwt_config", "rate_limit"}},
        {"RateLimitConfig", doc["auth_config"]["rate_limit"], {"enabled", "max_attempts", "window_secs", "lockout_secs"}},
        {"JwtConfig", doc["auth_config"]["jwt_config"],
         {"algorithm", "secret_or_key_file", "issuer", "audience", "clock_skew_secs"}},
        {"FederatedJwtConfig", fed, {"issuers", "clock_skew_secs"}},
        {"JwtIssuerConfig", fed["issuers"][0],
         {"name", "issuer", "key_source", "audience", "clock_skew_secs", "auth_mode", "role_mappings",
          "default_roles", "trusted_role_claims", "session_scoped_roles", "issuer_prefix", "enabled",
          "role_merge_mode"}},
        {"StaticFile", fed["issuers"][0]["key_source"]["StaticFile"], {"algorithm", "path"}},
        {"Jwks", fed["issuers"][1]["key_source"]["Jwks"],
         {"uri", "fallback_key_file", "refresh_interval_secs", "cache_ttl_secs"}},
        {"JwtRoleMapping", fed["issuers"][0]["role_mappings"][0], {"claim_path", "pattern", "assign_roles"}},
        {"TlsConfig", doc["tls_config"], {"cert_file", "key_file", "ca_file", "require_client_cert", "bind_addresses"}},
        {"WebSocketConfig", doc["websocket_config"], {"bind_addresses", "path", "subprotocol", "use_tls"}},
        {"QuicConfig", doc["quic_config"],
         {"cert_file", "key_file", "ca_file", "require_client_cert", "bind_addresses", "enable_early_data"}},
        {"ClusterListenerConfig", doc["cluster_listener_config"],
         {"bind_addresses", "transport", "cert_file", "key_file", "ca_file", "require_client_cert"}},
        {"StorageConfig", doc["storage_config"],
         {"backend", "base_dir", "cleanup_interval", "enable_persistence", "persist_retained_only"}},
        {"ChangeOnlyDeliveryConfig", doc["change_only_delivery_config"], {"enabled", "topic_patterns"}},
        {"EchoSuppressionConfig", doc["echo_suppression_config"], {"enabled", "property_key"}},
        {"LoadBalancerConfig", doc["load_balancer"], {"backends"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.object), c.keys) << c.what;

    // Key lists say nothing about values, so the converted forms are checked one by one from here
    // on.
    EXPECT_EQ(doc["server_keep_alive"], "1m 30s");
    EXPECT_EQ(doc["server_receive_maximum"], 100);
    EXPECT_EQ(doc["auth_config"]["auth_data"], nlohmann::json::parse("[0,7,255]"));
    EXPECT_EQ(fed["issuers"][0]["role_mappings"][0]["pattern"], nlohmann::json::parse(R"({"Equals":"admin"})"));
    EXPECT_EQ(fed["issuers"][0]["role_mappings"][1]["pattern"], "Any");
    EXPECT_EQ(doc["tls_config"]["bind_addresses"], nlohmann::json::parse(R"(["0.0.0.0:8883","[::]:8883"])"));
    EXPECT_EQ(doc["websocket_tls_config"]["bind_addresses"], nlohmann::json::parse(R"(["127.0.0.1:9443"])"));
    EXPECT_EQ(doc["cluster_listener_config"]["transport"], "Quic");
}

// The watcher relies on this: any difference in a file field changes the text.
TEST(CompactJson, EachChangeGivesADifferentTextAndHash) {
    using Change = std::function<void(BrokerConfig&)>;
    // Each change is applied alone to a default record. Several rows sit on the edge between
    // absent and empty or zero, such as an empty response_information against null, or an empty
    // load balancer against none.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"addresses swapped", [](BrokerConfig& c) { std::swap(c.bind_addresses[0], c.bind_addresses[1]); }},
        {"max_clients", [](BrokerConfig& c) { c.max_clients = 1; }},
        {"session expiry by 1ns", [](BrokerConfig& c) { c.session_expiry_interval = Duration(3600, 1); }},
        {"keep alive zero", [](BrokerConfig& c) { c.server_keep_alive = Duration{}; }},
        {"receive maximum 0", [](BrokerConfig& c) { c.server_receive_maximum = 0; }},
        {"response information empty", [](BrokerConfig& c) { c.response_information = ""; }},
        {"auth data empty", [](BrokerConfig& c) { c.auth_config.auth_data = std::vector<std::uint8_t>{}; }},
        {"rate limit off", [](BrokerConfig& c) { c.auth_config.rate_limit.enabled = false; }},
        {"memory backend", [](BrokerConfig& c) { c.storage_config.backend = StorageBackend::Memory; }},
        {"base dir", [](BrokerConfig& c) { c.storage_config.base_dir = "./mqtt_storage/"; }},
        {"echo key", [](BrokerConfig& c) { c.echo_suppression_config.property_key = "x"; }},
        {"strategy", [](BrokerConfig& c) { c.server_delivery_strategy = ServerDeliveryStrategy::per_publish; }},
        {"empty load balancer", [](BrokerConfig& c) { c.load_balancer = LoadBalancerConfig{}; }},
        {"websocket", [](BrokerConfig& c) { c.websocket_config = WebSocketConfig{}; }},
        {"secure websocket", [](BrokerConfig& c) { c.websocket_tls_config = WebSocketConfig{}; }},
        {"bridge", [](BrokerConfig& c) { c.bridges.push_back(minimal_bridge()); }},
        {"bridge fallback tcp",
         [](BrokerConfig& c) {
             // Differs from the plain bridge row just in the flag. That row's text is already in
             // the set, so the flag has to change the text on its own.
             c.bridges.push_back(minimal_bridge());
             c.bridges[0].fallback_tcp = true;
         }},
        {"bridge multiplier",
         [](BrokerConfig& c) {
             c.bridges.push_back(minimal_bridge());
             // The next double above 2.0. A number text with fewer digits would give 2.0 and so
             // the same text as the plain bridge row.
             c.bridges[0].backoff_multiplier = 2.0000000000000004;
         }},
    };
    // Seeding the sets with the default record makes each change differ from the default as well
    // as from the changes before it.
    std::set<std::string> texts = {compact(BrokerConfig{})};
    std::set<std::uint64_t> hashes = {content_hash(BrokerConfig{})};
    for (const auto& [name, change] : changes) {
        BrokerConfig c;
        change(c);
        EXPECT_TRUE(texts.insert(compact(c)).second) << name;
        EXPECT_TRUE(hashes.insert(content_hash(c)).second) << name;
    }
    // Equal records, equal hashes; the hash covers the text and the 0xFF.
    EXPECT_EQ(content_hash(full_config()), content_hash(full_config()));
    // Ties the hash to the text that write_broker_config_json produces, so the two can't drift
    // apart.
    EXPECT_EQ(content_hash(BrokerConfig{}), crypto::hash_str(compact(BrokerConfig{})));
}

TEST(CompactJson, ExtensionIsNotWritten) {
    BrokerConfig c;
    // The records are now unequal by operator==, which compares the pointer, and yet share one
    // text.
    c.extension = std::make_shared<int>(7);
    EXPECT_EQ(compact(c), compact(BrokerConfig{}));
}

TEST(CompactJson, PathThatIsNotUtf8StopsTheWrite) {
    BrokerConfig c;
    // The byte 0xFF occurs nowhere in valid UTF-8, and a POSIX path keeps its bytes unchanged, so
    // it reaches the writer's check.
    c.auth_config.acl_file = std::filesystem::path(std::string("acl\xff"));
    std::string out;
    auto r = write_broker_config_json(c, out);
    // ASSERT, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
    // The text up to the offending value stays.
    EXPECT_TRUE(out.ends_with(R"("password_file":null,"acl_file":)")) << out;
    // Hashing the partial text instead would make this value depend on the fields before the path.
    EXPECT_EQ(content_hash(c), crypto::hash_str(""));

    // Texts that are not paths are copied as they are.
    BrokerConfig t;
    t.response_information = std::string("\xff");
    EXPECT_NE(compact(t).find("\"response_information\":\"\xff\""), std::string::npos);
}

TEST(JsonText, StringEscapes) {
    struct Case {
        // A std::string, so that the row starting with a zero byte can give its length of 3; a
        // char pointer would end at that byte.
        std::string in;
        const char* out;
    };
    // Quote, backslash and the five control characters in the third row have short escapes; the
    // control characters in the fourth take the four-digit hexadecimal form.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/\xc3\xa9", "\"\x7f/\xc3\xa9\""},  // DEL, slash and non-ASCII unchanged
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonText, ShortestFloatForms) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows bracket the switch to exponents: 1e15 is still written out and 1e16 isn't; 0.00001
    // is and 0.000001 isn't. Whole numbers in the plain form keep their .0, so they read as
    // floating point, and -0.0 keeps its sign.
    const Case cases[] = {
        {2.0, "2.0"},       {0.0, "0.0"},          {-0.0, "-0.0"},          {1.5, "1.5"},
        {100.0, "100.0"},   {0.1, "0.1"},          {-2.25, "-2.25"},        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},     {1.5e16, "1.5e16"},    {1234567.125, "1234567.125"},
        {0.0001, "0.0001"}, {0.00001, "0.00001"},  {0.000001, "1e-6"},      {1.25e-7, "1.25e-7"},
        {1e21, "1e21"},     {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"}, {2.0000000000000004, "2.0000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.value), c.text) << c.text;

    BrokerConfig cfg;
    cfg.bridges.push_back(minimal_bridge());
    // Goes through the whole writer, because the null for infinity is chosen in Writer and not in
    // format_json_f64.
    cfg.bridges[0].backoff_multiplier = std::numeric_limits<double>::infinity();
    EXPECT_NE(compact(cfg).find(R"("backoff_multiplier":null)"), std::string::npos);
}

TEST(Utf8, StrictValidity) {
    EXPECT_TRUE(is_valid_utf8("abc \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    // In order: a byte UTF-8 doesn't use, a cut-off two-byte sequence, an overlong form, a
    // surrogate, a code point above U+10FFFF and a cut-off three-byte sequence. A decoder that
    // looked just at lead and continuation bytes would miss the middle ones.
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

}  // namespace
}  // namespace quenlo::broker::config
