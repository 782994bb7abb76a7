// What the configuration readers produce: the same record on both paths, the
// defaults of missing keys, and a full sample configuration that reads back from
// its compact JSON form.
#include <gtest/gtest.h>

#include "broker/config/compact_json.hpp"
#include "broker/config/json_reader/auth.hpp"
#include "broker/config/json_reader/bridges.hpp"
#include "broker/config/json_reader/broker_config.hpp"
#include "broker/config/json_reader/jwt_issuers.hpp"
#include "broker/config/json_reader/jwt_settings.hpp"
#include "broker/config/json_reader/jwt_sources.hpp"
#include "broker/config/json_reader/listeners.hpp"
#include "broker/config/json_reader/storage_delivery.hpp"
#include "broker/config/json_reader/topic_mappings.hpp"
#include "json/testing.hpp"

namespace quenlo::broker::config::json_reader {
namespace {

// Reads `input` on both paths, expects both to succeed with equal values and returns it.
template <class T>
T read_both(qj::ReadResult<T> (*text)(qj::JsonTextReader&), qj::ReadResult<T> (*doc)(qj::Value&&),
            std::string_view input) {
    // The text path runs first, on a reader that lives outside the call, so that its position can
    // be inspected afterwards.
    qj::JsonTextReader r(input);
    auto from_text = text(r);
    // GoogleTest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a successful result.
    EXPECT_TRUE(from_text) << input << ": " << from_text.error().to_string();
    // EXPECT_TRUE records a failure and carries on, so this guard is what prevents the dereference
    // below. ASSERT_TRUE is no option here, because it works only in functions returning void. T
    // has to be default-constructible for this reason.
    if (!from_text) return T{};
    // A reader stops behind its value. This check shows that the value was the whole input and
    // that nothing was left unread.
    EXPECT_TRUE(r.end_of_text()) << input;
    // The document path starts again from the same input instead of reusing anything from the
    // first read, so the two results are independent.
    auto parsed = qj::parse_document(input);
    EXPECT_TRUE(parsed) << input;
    if (!parsed) return T{};
    // The parsed value is handed over by move, so it must not be used after this call.
    auto from_doc = doc(std::move(*parsed));
    EXPECT_TRUE(from_doc) << input << ": " << from_doc.error().to_string();
    if (!from_doc) return T{};
    // Equality between the two paths is checked here once, which is why the tests below compare
    // just the returned value with their expectation.
    EXPECT_EQ(*from_text, *from_doc) << input;
    return *from_text;
}

// The root reader takes the text itself instead of a JsonTextReader, so it does not fit
// read_both's function pointers and has this counterpart. There is no separate end-of-text check
// here.
BrokerConfig read_root(std::string_view input) {
    auto from_text = read_broker_config_json(input);
    EXPECT_TRUE(from_text) << input << ": " << from_text.error().to_string();
    auto parsed = qj::parse_document(input);
    EXPECT_TRUE(parsed);
    // Both results are needed for the comparison. A failure on either side has been recorded by
    // now, and the default configuration returned lets the calling test go on.
    if (!from_text || !parsed) return {};
    auto from_doc = read_broker_config_json_value(std::move(*parsed));
    EXPECT_TRUE(from_doc) << input << ": " << from_doc.error().to_string();
    // If just the document path fails, the comparison is skipped and the text result is still
    // returned, so one broken path does not cause a string of follow-on failures in the caller.
    if (from_doc) {
        EXPECT_EQ(*from_text, *from_doc) << input;
    }
    return *from_text;
}

const SocketAddress kAny4 = SocketAddress::v4({0, 0, 0, 0}, 1883);

TEST(ConfigJsonValues, RootDefaultsAndKinds) {
    EXPECT_EQ(read_root("{}"), BrokerConfig{});
    // Read on the text path alone, to show that whitespace around and inside the brackets is
    // accepted. value() throws if the read failed, which GoogleTest reports as a test failure.
    EXPECT_EQ(read_broker_config_json(" [ ] ").value(), BrokerConfig{});
    // Unknown keys are skipped together with whatever they hold, nested arrays and objects
    // included. "Max_Clients" counts as unknown because key names are case-sensitive, so the
    // result is still the default configuration.
    EXPECT_EQ(read_root(R"({"max_connections": 5, "Max_Clients": [1, {"a": null}], "mqtt_port": 1883})"),
              BrokerConfig{});

    // Read as written; the checks are validate's.
    auto zero = read_root(R"({"max_clients":0,"maximum_qos":3})");
    EXPECT_EQ(zero.max_clients, 0u);
    EXPECT_EQ(zero.maximum_qos, 3);
    // Reading succeeds with values that validate then rejects, so a successful read alone does not
    // mean that the configuration is acceptable.
    EXPECT_FALSE(zero.validate());

    // null and 0 must stay distinct: the first gives an empty optional, the second an engaged one
    // holding zero.
    EXPECT_EQ(read_root(R"({"server_receive_maximum":null})").server_receive_maximum, std::nullopt);
    EXPECT_EQ(read_root(R"({"server_receive_maximum":0})").server_receive_maximum, std::optional<std::uint16_t>(0));
    // An explicit empty list replaces the default addresses instead of falling back to them.
    EXPECT_TRUE(read_root(R"({"bind_addresses":[]})").bind_addresses.empty());
    // The sixteen bytes are the IPv6 address in network order. Fifteen zeros and a final 1 spell
    // ::1.
    EXPECT_EQ(read_root(R"({"bind_addresses":["0.0.0.0:1883","[::1]:8883"]})").bind_addresses,
              (std::vector{kAny4, SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8883)}));

    struct DurationCase {
        const char* text;
        Duration expected;
    };
    // Parts add up with or without a space between them: 1h 30m is 3600 + 1800 = 5400 seconds, and
    // the fraction 1.5h gives the same. "0" needs no unit, and blanks around the text are ignored.
    const DurationCase durations[] = {
        {"90s", Duration::from_secs(90)},        {"1h 30m", Duration::from_secs(5400)},
        {"1h30m", Duration::from_secs(5400)},    {"1.5h", Duration::from_secs(5400)},
        {"2h", Duration::from_secs(7200)},       {"0", Duration{}},
        {"250ms", Duration::from_millis(250)},   {" 1d ", Duration::from_secs(86400)},
    };
    for (const auto& d : durations) {
        // Each text is wrapped into a one-key document, for example
        // {"session_expiry_interval":"90s"}, so the duration is tested through the root reader and
        // not in isolation.
        std::string text = std::string(R"({"session_expiry_interval":")") + d.text + "\"}";
        EXPECT_EQ(read_root(text).session_expiry_interval, d.expected) << d.text;
    }

    // A given nested record is completed by its own defaults, not by the root's.
    auto storage = read_root(R"({"storage_config":{"backend":"Memory"}})").storage_config;
    // The four values after Memory are written out instead of taken from StorageConfig{}, so a
    // change to one of those defaults fails here.
    EXPECT_EQ(storage, (StorageConfig{StorageBackend::Memory, "./mqtt_storage", Duration::from_secs(3600), true, false}));
}

TEST(ConfigJsonValues, StorageAndDelivery) {
    EXPECT_EQ(read_both(read_storage_config_json, read_storage_config_json_value, "{}"), StorageConfig{});
    EXPECT_EQ(read_both(read_storage_config_json, read_storage_config_json_value, "[]"), StorageConfig{});
    // An array shorter than the record is accepted as long as the remaining fields have defaults.
    // Only the backend differs from StorageConfig{} here.
    EXPECT_EQ(read_both(read_storage_config_json, read_storage_config_json_value, R"(["Memory"])").backend,
              StorageBackend::Memory);
    // All five fields are given by position, each with a value other than its default, so two
    // swapped fields would show. "10m" becomes 600 seconds.
    EXPECT_EQ(read_both(read_storage_config_json, read_storage_config_json_value,
                        R"(["Memory","/data","10m",false,true])"),
              (StorageConfig{StorageBackend::Memory, "/data", Duration::from_secs(600), false, true}));
    // An empty string and a zero duration count as given values, so they replace the defaults. The
    // backend is missing and stays File.
    EXPECT_EQ(read_both(read_storage_config_json, read_storage_config_json_value,
                        R"({"cleanup_interval":"0","base_dir":""})"),
              (StorageConfig{StorageBackend::File, "", Duration{}, true, false}));

    EXPECT_EQ(read_both(read_load_balancer_config_json, read_load_balancer_config_json_value, "null"), std::nullopt);
    // Comparing an optional with a plain value holds only if the optional is engaged. This
    // therefore separates an empty backend list from the null section of the previous case.
    EXPECT_EQ(read_both(read_load_balancer_config_json, read_load_balancer_config_json_value, R"({"backends":[]})"),
              LoadBalancerConfig{});
    // The outer brackets are the record in array form and the inner ones its backends list, hence
    // the doubled brackets.
    EXPECT_EQ(read_both(read_load_balancer_config_json, read_load_balancer_config_json_value, R"([["b:1","c:2"]])"),
              (LoadBalancerConfig{{"b:1", "c:2"}}));

    // The expected key text is the default of EchoSuppressionConfig, written out so that a silent
    // change to it is noticed.
    EXPECT_EQ(read_both(read_echo_suppression_config_json, read_echo_suppression_config_json_value,
                        R"({"enabled":true})"),
              (EchoSuppressionConfig{true, "x-origin-client-id"}));
    // The empty pattern shows that list entries are taken as written, with no check of the topic
    // syntax while reading.
    EXPECT_EQ(read_both(read_change_only_delivery_config_json, read_change_only_delivery_config_json_value,
                        R"([true,["a/#",""]])"),
              (ChangeOnlyDeliveryConfig{true, {"a/#", ""}}));
    // A variant without data may also be written as a one-key object whose value is null. Both
    // this case and the next use that form.
    EXPECT_EQ(read_both(read_server_delivery_strategy_json, read_server_delivery_strategy_json_value,
                        R"({"per_publish":null})"),
              ServerDeliveryStrategy::per_publish);
    EXPECT_EQ(read_both(read_storage_backend_json, read_storage_backend_json_value, R"({"File": null})"),
              StorageBackend::File);
}

TEST(ConfigJsonValues, Authentication) {
    EXPECT_EQ(read_both(read_auth_config_json, read_auth_config_json_value, "{}"), AuthConfig{});
    EXPECT_EQ(read_both(read_auth_config_json, read_auth_config_json_value, "[]"), AuthConfig{});
    AuthConfig no_anonymous;
    no_anonymous.allow_anonymous = false;
    // allow_anonymous is the first field of the record, so a one-element array sets it and leaves
    // everything else at its default.
    EXPECT_EQ(read_both(read_auth_config_json, read_auth_config_json_value, "[false]"), no_anonymous);

    // The three numbers are the defaults for attempts, window and lockout, here completing a
    // record that gives only enabled. The next case shows the same completion for a shortened
    // array.
    EXPECT_EQ(read_both(read_rate_limit_config_json, read_rate_limit_config_json_value, R"({"enabled":false})"),
              (RateLimitConfig{false, 5, 60, 300}));
    EXPECT_EQ(read_both(read_rate_limit_config_json, read_rate_limit_config_json_value, "[false,3]"),
              (RateLimitConfig{false, 3, 60, 300}));
    // These are the largest values of 32 and 64 unsigned bits, 2^32 - 1 and 2^64 - 1. The second
    // has no exact double representation, so a reader that went through floating point would
    // return a different number.
    EXPECT_EQ(read_both(read_rate_limit_config_json, read_rate_limit_config_json_value,
                        R"({"max_attempts":4294967295,"lockout_secs":18446744073709551615})"),
              (RateLimitConfig{true, 4294967295u, 60, 18446744073709551615ull}));

    // One input covers several kinds at once: an enumeration in object form, bytes up to the limit
    // 255, an empty string and an explicit null. The empty string becomes an empty path, while
    // null becomes none.
    auto a = read_both(read_auth_config_json, read_auth_config_json_value,
                       R"({"auth_method":{"Jwt":null},"auth_data":[1,2,255],"password_file":"","acl_file":null})");
    EXPECT_EQ(a.auth_method, AuthMethod::Jwt);
    EXPECT_EQ(a.auth_data, (std::vector<std::uint8_t>{1, 2, 255}));
    EXPECT_EQ(a.password_file, std::filesystem::path());
    EXPECT_EQ(a.acl_file, std::nullopt);
    EXPECT_EQ(read_both(read_auth_method_json, read_auth_method_json_value, R"("None")"), AuthMethod::None);

    EXPECT_EQ(read_both(read_jwt_config_json, read_jwt_config_json_value, "null"), std::nullopt);
    // In the object form the missing issuer and audience simply become none.
    EXPECT_EQ(read_both(read_jwt_config_json, read_jwt_config_json_value,
                        R"({"algorithm":"HS256","secret_or_key_file":"s","clock_skew_secs":30})"),
              (JwtConfig{JwtAlgorithm::HS256, "s", std::nullopt, std::nullopt, 30}));
    // In the array form null has to hold the issuer's place. Without it "aud" would land in issuer
    // and the number in audience.
    EXPECT_EQ(read_both(read_jwt_config_json, read_jwt_config_json_value, R"(["RS256","k",null,"aud",18446744073709551615])"),
              (JwtConfig{JwtAlgorithm::RS256, "k", std::nullopt, "aud", 18446744073709551615ull}));

    // Three spellings of an empty issuer list follow. {"issuers":[]} and [[]] both leave the skew
    // at 60 seconds, and [[],5] sets it to 5 by position.
    EXPECT_EQ(read_both(read_federated_jwt_config_json, read_federated_jwt_config_json_value, R"({"issuers":[]})"),
              (FederatedJwtConfig{{}, 60}));
    EXPECT_EQ(read_both(read_federated_jwt_config_json, read_federated_jwt_config_json_value, "[[]]"),
              (FederatedJwtConfig{{}, 60}));
    EXPECT_EQ(read_both(read_federated_jwt_config_json, read_federated_jwt_config_json_value, "[[],5]"),
              (FederatedJwtConfig{{}, 5}));
}

TEST(ConfigJsonValues, IssuersKeySourcesAndPatterns) {
    // Holds just what an issuer must be given. Its other fields stay at their defaults, which the
    // next two inputs are expected to reproduce.
    JwtIssuerConfig minimal;
    minimal.name = "n";
    minimal.issuer = "i";
    minimal.key_source = JwtKeySource{JwtStaticFileKeySource{JwtAlgorithm::ES256, "k.pem"}};
    const char* key = R"({"StaticFile":{"algorithm":"ES256","path":"k.pem"}})";
    // "Enabled" with a capital is an unknown key and is skipped. Had it been matched, enabled
    // would be false and the comparison with minimal would fail.
    EXPECT_EQ(read_both(read_jwt_issuer_config_list_json, read_jwt_issuer_config_list_json_value,
                        std::string(R"([{"name":"n","issuer":"i","Enabled":false,"key_source":)") + key + "}]"),
              std::vector{minimal});
    // The array form stops after four elements. The closing null fills the fourth place without
    // changing anything, so the result equals minimal again.
    EXPECT_EQ(read_both(read_jwt_issuer_config_list_json, read_jwt_issuer_config_list_json_value,
                        std::string(R"([["n","i",)") + key + ",null]]"),
              std::vector{minimal});
    // The correctly spelled key takes effect this time, and audience and issuer_prefix accept an
    // explicit null.
    auto disabled = read_both(read_jwt_issuer_config_list_json, read_jwt_issuer_config_list_json_value,
                              std::string(R"([{"name":"n","issuer":"i","enabled":false,"audience":null,"issuer_prefix":null,"key_source":)") +
                                  key + "}]");
    // ASSERT_EQ ends the test on a wrong size, because indexing an empty vector on the next line
    // would be undefined behaviour.
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_FALSE(disabled[0].enabled);
    EXPECT_EQ(read_both(read_jwt_auth_mode_json, read_jwt_auth_mode_json_value, R"({"TrustedRoles":null})"),
              JwtAuthMode::TrustedRoles);
    EXPECT_EQ(read_both(read_role_merge_mode_json, read_role_merge_mode_json_value, R"("Replace")"),
              RoleMergeMode::Replace);

    // The unknown key "x" is skipped inside a variant's body too. The values 3600 and 86400 come
    // from the fallbacks in the key source's spec.
    EXPECT_EQ(read_both(read_jwt_key_source_json, read_jwt_key_source_json_value,
                        R"({"Jwks":{"uri":"https://idp/jwks","fallback_key_file":"f.pem","x":[1]}})"),
              (JwtKeySource{JwtJwksKeySource{"https://idp/jwks", "f.pem", 3600, 86400}}));
    // A variant body in array form is readable on the text path only, so this case drives its own
    // reader instead of calling read_both.
    qj::JsonTextReader jwks_array(R"({"Jwks":["https://idp/jwks","f.pem"]})");
    EXPECT_EQ(read_jwt_key_source_json(jwks_array).value(),
              (JwtKeySource{JwtJwksKeySource{"https://idp/jwks", "f.pem", 3600, 86400}}));
    EXPECT_EQ(read_both(read_jwt_algorithm_json, read_jwt_algorithm_json_value, R"({"RS256":null})"),
              JwtAlgorithm::RS256);

    // The same two mappings are written twice, first as arrays and then as objects. The second
    // object lists its keys in another order and writes Any as {"Any":null}, so neither key order
    // nor spelling may affect the result.
    auto as_array = read_both(read_jwt_role_mapping_list_json, read_jwt_role_mapping_list_json_value,
                              R"([["email",{"EndsWith":"@corp"},["staff"]],["sub","Any",[]]])");
    auto as_object = read_both(read_jwt_role_mapping_list_json, read_jwt_role_mapping_list_json_value,
                               R"([{"claim_path":"email","pattern":{"EndsWith":"@corp"},"assign_roles":["staff"]},
                                   {"assign_roles":[],"pattern":{"Any":null},"claim_path":"sub"}])");
    EXPECT_EQ(as_array, as_object);
    // Comparing the two lists with each other would also pass if both were empty. Fixing the size
    // rules that out and protects the indexing below.
    ASSERT_EQ(as_array.size(), 2u);
    EXPECT_TRUE(as_array[0].pattern.matches("a@corp"));
    EXPECT_EQ(as_array[1].pattern.kind, ClaimPatternKind::Any);

    // "(" is no valid regular expression, so this succeeds only because an Equals text is never
    // compiled.
    auto plain = read_both(read_claim_pattern_json, read_claim_pattern_json_value, R"({"Equals":"("})");
    EXPECT_EQ(plain.kind, ClaimPatternKind::Equals);
    EXPECT_EQ(plain.text, "(");
    auto regex = read_both(read_claim_pattern_json, read_claim_pattern_json_value, R"({"Regex":"^adm.n$"})");
    // Reading must already have produced the compiled expression, since the next lines match
    // against it. The dot accepts the "i" of "admin", and the closing $ keeps the longer
    // "administrator" out.
    ASSERT_NE(regex.regex, nullptr);
    EXPECT_TRUE(regex.matches("admin"));
    EXPECT_FALSE(regex.matches("administrator"));
}

TEST(ConfigJsonValues, Listeners) {
    EXPECT_EQ(read_both(read_tls_config_json, read_tls_config_json_value, "null"), std::nullopt);
    // Shared expectation for the object and the array form below. The object leaves ca_file out
    // and carries an unknown "port" key, while the array writes null in ca_file's place.
    const TlsConfig tls{"c.pem", "k.pem", std::nullopt, true, {kAny4}};
    EXPECT_EQ(read_both(read_tls_config_json, read_tls_config_json_value,
                        R"({"cert_file":"c.pem","key_file":"k.pem","require_client_cert":true,"bind_addresses":["0.0.0.0:1883"],"port":[8883]})"),
              tls);
    EXPECT_EQ(read_both(read_tls_config_json, read_tls_config_json_value,
                        R"(["c.pem","k.pem",null,true,["0.0.0.0:1883"]])"),
              tls);

    // Here {} and [] must give an engaged optional with default settings. Only null would mean
    // that there is no listener.
    EXPECT_EQ(read_both(read_websocket_config_json, read_websocket_config_json_value, "{}"), WebSocketConfig{});
    EXPECT_EQ(read_both(read_websocket_config_json, read_websocket_config_json_value, "[]"), WebSocketConfig{});
    WebSocketConfig one_address;
    one_address.bind_addresses = {kAny4};
    // The outer brackets are the record and the inner ones its address list, so path, subprotocol
    // and use_tls keep their defaults.
    EXPECT_EQ(read_both(read_websocket_config_json, read_websocket_config_json_value, R"([["0.0.0.0:1883"]])"),
              one_address);
    EXPECT_TRUE(read_both(read_websocket_config_json, read_websocket_config_json_value, R"({"bind_addresses":[]})")
                    ->bind_addresses.empty());

    // Five elements are enough because enable_early_data comes last and falls back to false, the
    // final value in the expectation.
    EXPECT_EQ(read_both(read_quic_config_json, read_quic_config_json_value, R"(["c","k",null,false,[]])"),
              (QuicConfig{"c", "k", std::nullopt, false, {}, false}));
    // A Quic listener with no certificate files is read without complaint. The reader does not tie
    // those fields to the transport.
    EXPECT_EQ(read_both(read_cluster_listener_config_json, read_cluster_listener_config_json_value,
                        R"({"bind_addresses":[],"transport":"Quic","require_client_cert":false})"),
              (ClusterListenerConfig{{}, ClusterTransport::Quic, std::nullopt, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(read_both(read_cluster_transport_json, read_cluster_transport_json_value, R"({"Tcp":null})"),
              ClusterTransport::Tcp);
}

TEST(ConfigJsonValues, BridgesAndTopics) {
    // The name is required but may be empty. As elsewhere, the unknown key "colour" is skipped
    // along with its nested value.
    BridgeConfig minimal;
    minimal.name = "";
    minimal.remote_address = "up:1883";
    minimal.client_id = "c";
    EXPECT_EQ(read_both(read_bridge_config_json, read_bridge_config_json_value,
                        R"({"name":"","remote_address":"up:1883","client_id":"c","colour":{"x":[]}})"),
              minimal);
    // Spells out the defaults by position, among them a keepalive of 60, "mqttv50", delays of 5s,
    // 5s and 5m and a multiplier of 2.0. The array ends before the record does, so the remaining
    // fields also come from their defaults and the result equals minimal.
    EXPECT_EQ(read_both(read_bridge_config_json, read_bridge_config_json_value,
                        R"(["","up:1883","c",null,null,"tcp",false,null,null,null,null,null,null,null,null,null,[],false,null,true,false,60,"mqttv50","5s","5s","5m",2.0,null])"),
              minimal);

    // Holds the three required keys and ends in a comma, so each use must append at least one more
    // key and the closing brace.
    const std::string head = R"({"name":"b","remote_address":"r","client_id":"c",)";
    auto b = read_both(read_bridge_config_json, read_bridge_config_json_value,
                       head + R"("backoff_multiplier":3,"alpn_protocols":[],"fallback_protocols":["tls","tls"],
                                  "max_reconnect_attempts":0,"keepalive":65535,"protocol":{"quicsecure":null},
                                  "quic_stream_strategy":null,"quic_max_streams":18446744073709551615})");
    // The input has the integer 3, which is accepted for a floating-point field.
    EXPECT_EQ(b.backoff_multiplier, 3.0);
    // An empty list is an engaged optional holding no protocols. The null given a few lines below
    // yields nullopt instead.
    EXPECT_EQ(b.alpn_protocols, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    // Repeated entries and their order are kept. Reading does not remove duplicates.
    EXPECT_EQ(b.fallback_protocols, (std::vector{BridgeProtocol::tls, BridgeProtocol::tls}));
    EXPECT_EQ(b.max_reconnect_attempts, std::optional<std::uint32_t>(0));
    EXPECT_EQ(b.keepalive, 65535);
    EXPECT_EQ(b.protocol, BridgeProtocol::quicsecure);
    EXPECT_EQ(b.quic_stream_strategy, std::nullopt);
    // The full 64-bit maximum must survive inside an optional field as well.
    EXPECT_EQ(b.quic_max_streams, std::optional<std::uint64_t>(18446744073709551615ull));
    EXPECT_EQ(read_both(read_bridge_config_json, read_bridge_config_json_value, head + R"("alpn_protocols":null})")
                  .alpn_protocols,
              std::nullopt);
    EXPECT_TRUE(read_both(read_bridge_config_list_json, read_bridge_config_list_json_value, "[]").empty());
    EXPECT_EQ(read_both(read_bridge_protocol_list_json, read_bridge_protocol_list_json_value, R"(["quic",{"tcp":null}])"),
              (std::vector{BridgeProtocol::quic, BridgeProtocol::tcp}));
    EXPECT_EQ(read_both(read_bridge_protocol_version_json, read_bridge_protocol_version_json_value, R"("mqttv311")"),
              BridgeProtocolVersion::mqttv311);
    // This reader returns an optional strategy, so the expected value is wrapped to match its
    // type.
    EXPECT_EQ(read_both(read_quic_stream_strategy_json, read_quic_stream_strategy_json_value, R"("data_per_topic")"),
              std::optional(QuicStreamStrategy::data_per_topic));

    // The aggregate order is pattern, direction, qos, local prefix, remote prefix. The first
    // mapping leaves qos to its fallback AtMostOnce.
    const TopicMapping out{"a/#", TopicDirection::out, QoS::AtMostOnce, std::nullopt, std::nullopt};
    const TopicMapping full{"s/+", TopicDirection::in, QoS::AtLeastOnce, "loc/", std::nullopt};
    // One list mixes an object with an array, and the array writes its enumerations as one-key
    // objects. Its closing null is needed because a prefix may not be left off in the array form.
    EXPECT_EQ(read_both(read_topic_mapping_list_json, read_topic_mapping_list_json_value,
                        R"([{"pattern":"a/#","direction":"out"},["s/+",{"in":null},{"AtLeastOnce":null},"loc/",null]])"),
              (std::vector{out, full}));
    EXPECT_EQ(read_both(read_topic_mapping_json, read_topic_mapping_json_value, R"({"pattern":"a/#","direction":"out"})"),
              out);
    EXPECT_EQ(read_both(read_topic_direction_json, read_topic_direction_json_value, R"("both")"), TopicDirection::both);
    EXPECT_EQ(read_both(read_qos_json, read_qos_json_value, R"("ExactlyOnce")"), QoS::ExactlyOnce);
}

// Every section given: TLS, WebSocket (plain and secure), QUIC, cluster listener,
// storage, delivery options, authentication with JWT and federated JWT, a load
// balancer and two bridges with topic mappings.
const char* kSample = R"({
  "bind_addresses": ["0.0.0.0:1883", "[::]:1883"],
  "max_clients": 5000,
  "session_expiry_interval": "2h 30m",
  "max_packet_size": 1048576,
  "topic_alias_maximum": 100,
  "retain_available": false,
  "maximum_qos": 1,
  "wildcard_subscription_available": false,
  "subscription_identifier_available": false,
  "shared_subscription_available": false,
  "max_subscriptions_per_client": 50,
  "max_retained_messages": 1000,
  "max_retained_message_size": 65536,
  "client_channel_capacity": 256,
  "server_keep_alive": "90s",
  "server_receive_maximum": 20,
  "response_information": "resp/\u00e9",
  "auth_config": {
    "allow_anonymous": false,
    "password_file": "/etc/vantrel/passwd",
    "acl_file": "/etc/vantrel/acl",
    "auth_method": "JwtFederated",
    "auth_data": [1, 2, 3],
    "scram_file": null,
    "jwt_config": {"algorithm": "RS256", "secret_or_key_file": "/k/pub.pem", "issuer": "iss", "audience": null,
                   "clock_skew_secs": 15},
    "federated_jwt_config": {
      "issuers": [
        {"name": "corp", "issuer": "https://idp.corp", "audience": "broker",
         "key_source": {"Jwks": {"uri": "https://idp.corp/jwks", "fallback_key_file": "/k/corp.pem",
                                 "refresh_interval_secs": 600}},
         "auth_mode": "ClaimBinding",
         "role_mappings": [
           {"claim_path": "email", "pattern": {"EndsWith": "@corp"}, "assign_roles": ["staff"]},
           {"claim_path": "groups", "pattern": {"Regex": "^admin(s)?$"}, "assign_roles": ["admin", "staff"]},
           {"claim_path": "sub", "pattern": "Any", "assign_roles": []}
         ],
         "default_roles": ["guest"], "trusted_role_claims": ["roles"], "session_scoped_roles": false,
         "issuer_prefix": "corp:", "enabled": true, "role_merge_mode": "Replace"},
        ["partner", "https://idp.partner", {"StaticFile": {"algorithm": "HS256", "path": "/k/partner.key"}}, null]
      ],
      "clock_skew_secs": 30
    },
    "rate_limit": {"enabled": true, "max_attempts": 3, "window_secs": 120, "lockout_secs": 900}
  },
  "tls_config": {"cert_file": "/tls/cert.pem", "key_file": "/tls/key.pem", "ca_file": "/tls/ca.pem",
                 "require_client_cert": true, "bind_addresses": ["0.0.0.0:8883"]},
  "websocket_config": {"bind_addresses": ["127.0.0.1:9001"], "path": "/ws"},
  "websocket_tls_config": {"bind_addresses": ["[::1]:9443"], "use_tls": true},
  "quic_config": {"cert_file": "/q/c.pem", "key_file": "/q/k.pem", "ca_file": null, "require_client_cert": false,
                  "bind_addresses": ["0.0.0.0:14567"], "enable_early_data": true},
  "cluster_listener_config": {"bind_addresses": ["10.0.0.1:7000"], "transport": "Tcp", "cert_file": "/c/c.pem",
                              "key_file": "/c/k.pem", "ca_file": null, "require_client_cert": true},
  "storage_config": {"backend": "Memory", "base_dir": "/var/lib/vantrel", "cleanup_interval": "10m",
                     "enable_persistence": false, "persist_retained_only": true},
  "change_only_delivery_config": {"enabled": true, "topic_patterns": ["sensors/#"]},
  "echo_suppression_config": {"enabled": true, "property_key": "origin"},
  "max_outbound_rate_per_client": 1000,
  "server_delivery_strategy": "per_publish",
  "bridges": [
    {"name": "cloud", "remote_address": "cloud.example:8883", "client_id": "edge-1", "username": "u",
     "password": "p", "protocol": "tls", "use_tls": true, "tls_server_name": "cloud.example",
     "ca_file": "/b/ca.pem", "client_cert_file": "/b/c.pem", "client_key_file": "/b/k.pem", "insecure": false,
     "fallback_protocols": ["tcp"], "fallback_tcp": true, "alpn_protocols": ["mqtt"], "try_private": false,
     "clean_start": true, "keepalive": 30, "protocol_version": "mqttv311", "reconnect_delay": "2s",
     "initial_reconnect_delay": "1s", "max_reconnect_delay": "2m", "backoff_multiplier": 1.5,
     "max_reconnect_attempts": 10, "connection_retries": 2, "first_retry_delay": "500ms", "retry_jitter": false,
     "backup_brokers": ["backup.example:8883"], "primary_health_check_interval": "1m", "enable_failback": false,
     "topics": [
       {"pattern": "sensors/#", "direction": "out", "qos": "AtLeastOnce", "remote_prefix": "edge-1/"},
       {"pattern": "cmd/#", "direction": "in", "qos": "ExactlyOnce", "local_prefix": "cloud/"}
     ],
     "loop_prevention_ttl": "30s", "loop_prevention_cache_size": 500},
    {"name": "quic-peer", "remote_address": "10.0.0.9:14567", "client_id": "edge-q", "protocol": "quic",
     "quic_stream_strategy": "data_per_topic", "quic_flow_headers": true, "quic_datagrams": false,
     "quic_max_streams": 64, "topics": [["#", "both", "AtMostOnce", null, null]]}
  ],
  "load_balancer": {"backends": ["b1:1883", "b2:1883"]}
})";

// Builds by hand the configuration that kSample describes. A field not assigned here is expected
// at its default, either because the sample leaves it out or because it writes that same value,
// such as "enabled": true for the corp issuer. A change to the sample text needs the matching
// change here.
BrokerConfig sample_config() {
    BrokerConfig c;
    // An empty initializer gives sixteen zero bytes, which is the address [::].
    c.bind_addresses = {kAny4, SocketAddress::v6({}, 1883)};
    c.max_clients = 5000;
    // "2h 30m" is 7200 + 1800 = 9000 seconds.
    c.session_expiry_interval = Duration::from_secs(9000);
    c.max_packet_size = 1048576;
    c.topic_alias_maximum = 100;
    c.retain_available = false;
    c.maximum_qos = 1;
    c.wildcard_subscription_available = false;
    c.subscription_identifier_available = false;
    c.shared_subscription_available = false;
    c.max_subscriptions_per_client = 50;
    c.max_retained_messages = 1000;
    c.max_retained_message_size = 65536;
    c.client_channel_capacity = 256;
    c.server_keep_alive = Duration::from_secs(90);
    c.server_receive_maximum = 20;
    c.response_information = "resp/\xc3\xa9";

    // A reference, so the assignments below change the configuration itself and not a copy.
    auto& a = c.auth_config;
    a.allow_anonymous = false;
    a.password_file = "/etc/vantrel/passwd";
    a.acl_file = "/etc/vantrel/acl";
    a.auth_method = AuthMethod::JwtFederated;
    a.auth_data = std::vector<std::uint8_t>{1, 2, 3};
    a.jwt_config = JwtConfig{JwtAlgorithm::RS256, "/k/pub.pem", "iss", std::nullopt, 15};
    JwtIssuerConfig corp;
    corp.name = "corp";
    corp.issuer = "https://idp.corp";
    corp.audience = "broker";
    // The sample gives a refresh interval of 600 but no cache_ttl_secs, so 86400 is the reader's
    // fallback.
    corp.key_source = JwtKeySource{JwtJwksKeySource{"https://idp.corp/jwks", "/k/corp.pem", 600, 86400}};
    corp.auth_mode = JwtAuthMode::ClaimBinding;
    // make is used so that the Regex entry carries a compiled expression, as a read one does.
    // value() throws if the pattern does not compile. The default ClaimPattern in the third entry
    // stands for "Any".
    corp.role_mappings = {
        JwtRoleMapping{"email", ClaimPattern::make(ClaimPatternKind::EndsWith, "@corp").value(), {"staff"}},
        JwtRoleMapping{"groups", ClaimPattern::make(ClaimPatternKind::Regex, "^admin(s)?$").value(), {"admin", "staff"}},
        JwtRoleMapping{"sub", ClaimPattern{}, {}},
    };
    corp.default_roles = {"guest"};
    corp.trusted_role_claims = {"roles"};
    corp.session_scoped_roles = false;
    corp.issuer_prefix = "corp:";
    corp.role_merge_mode = RoleMergeMode::Replace;
    // The sample writes this issuer in array form with four elements, so everything beyond its
    // name, issuer and key source is a default.
    JwtIssuerConfig partner;
    partner.name = "partner";
    partner.issuer = "https://idp.partner";
    partner.key_source = JwtKeySource{JwtStaticFileKeySource{JwtAlgorithm::HS256, "/k/partner.key"}};
    // Both issuers are copied into the list here, so they have to be complete before this line.
    // Their order follows the sample.
    a.federated_jwt_config = FederatedJwtConfig{{corp, partner}, 30};
    a.rate_limit = RateLimitConfig{true, 3, 120, 900};

    c.tls_config = TlsConfig{"/tls/cert.pem", "/tls/key.pem", "/tls/ca.pem", true, {SocketAddress::v4({0, 0, 0, 0}, 8883)}};
    WebSocketConfig ws;
    ws.bind_addresses = {SocketAddress::v4({127, 0, 0, 1}, 9001)};
    ws.path = "/ws";
    c.websocket_config = ws;
    // The secure section gives no path, so it gets the default of WebSocketConfig and not the
    // "/ws" of the plain section. The two sections share a type but not values.
    WebSocketConfig wss;
    wss.bind_addresses = {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9443)};
    wss.use_tls = true;
    c.websocket_tls_config = wss;
    c.quic_config = QuicConfig{"/q/c.pem", "/q/k.pem", std::nullopt, false, {SocketAddress::v4({0, 0, 0, 0}, 14567)}, true};
    c.cluster_listener_config = ClusterListenerConfig{
        {SocketAddress::v4({10, 0, 0, 1}, 7000)}, ClusterTransport::Tcp, "/c/c.pem", "/c/k.pem", std::nullopt, true};
    c.storage_config = StorageConfig{StorageBackend::Memory, "/var/lib/vantrel", Duration::from_secs(600), false, true};
    c.change_only_delivery_config = ChangeOnlyDeliveryConfig{true, {"sensors/#"}};
    c.echo_suppression_config = EchoSuppressionConfig{true, "origin"};
    c.max_outbound_rate_per_client = 1000;
    c.server_delivery_strategy = ServerDeliveryStrategy::per_publish;

    BridgeConfig cloud;
    cloud.name = "cloud";
    cloud.remote_address = "cloud.example:8883";
    cloud.client_id = "edge-1";
    cloud.username = "u";
    cloud.password = "p";
    cloud.protocol = BridgeProtocol::tls;
    cloud.use_tls = true;
    cloud.tls_server_name = "cloud.example";
    cloud.ca_file = "/b/ca.pem";
    cloud.client_cert_file = "/b/c.pem";
    cloud.client_key_file = "/b/k.pem";
    cloud.insecure = false;
    cloud.fallback_protocols = {BridgeProtocol::tcp};
    cloud.fallback_tcp = true;
    cloud.alpn_protocols = std::vector<std::string>{"mqtt"};
    cloud.try_private = false;
    cloud.clean_start = true;
    cloud.keepalive = 30;
    cloud.protocol_version = BridgeProtocolVersion::mqttv311;
    cloud.reconnect_delay = Duration::from_secs(2);
    cloud.initial_reconnect_delay = Duration::from_secs(1);
    // "2m" in the sample, so 120 seconds.
    cloud.max_reconnect_delay = Duration::from_secs(120);
    cloud.backoff_multiplier = 1.5;
    cloud.max_reconnect_attempts = 10;
    cloud.connection_retries = 2;
    cloud.first_retry_delay = Duration::from_millis(500);
    cloud.retry_jitter = false;
    cloud.backup_brokers = {"backup.example:8883"};
    cloud.primary_health_check_interval = Duration::from_secs(60);
    cloud.enable_failback = false;
    // Each mapping sets one prefix and omits the other. The outgoing one has only a remote prefix
    // and the incoming one only a local prefix.
    cloud.topics = {TopicMapping{"sensors/#", TopicDirection::out, QoS::AtLeastOnce, std::nullopt, "edge-1/"},
                    TopicMapping{"cmd/#", TopicDirection::in, QoS::ExactlyOnce, "cloud/", std::nullopt}};
    cloud.loop_prevention_ttl = Duration::from_secs(30);
    cloud.loop_prevention_cache_size = 500;
    BridgeConfig quic;
    quic.name = "quic-peer";
    quic.remote_address = "10.0.0.9:14567";
    quic.client_id = "edge-q";
    quic.protocol = BridgeProtocol::quic;
    quic.quic_stream_strategy = QuicStreamStrategy::data_per_topic;
    quic.quic_flow_headers = true;
    quic.quic_datagrams = false;
    quic.quic_max_streams = 64;
    // The sample gives this mapping as an array with both prefixes written as null.
    quic.topics = {TopicMapping{"#", TopicDirection::both, QoS::AtMostOnce, std::nullopt, std::nullopt}};
    // The bridges are copied in the order of the sample, because comparing vectors takes order
    // into account.
    c.bridges = {cloud, quic};
    c.load_balancer = LoadBalancerConfig{{"b1:1883", "b2:1883"}};
    return c;
}

TEST(ConfigJsonValues, FullSampleReadsTheSameOnBothPathsAndRoundTripsThroughTheCompactForm) {
    const BrokerConfig expected = sample_config();
    // read_root also compares the two input paths, so this line covers text, document and
    // expectation together.
    EXPECT_EQ(read_root(kSample), expected);

    std::string compact;
    ASSERT_TRUE(write_broker_config_json(expected, compact));
    // The compact form has to stay on a single line.
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    // The round trip is judged by the configuration read back and not by the JSON text, so the
    // writer may choose its own spelling of keys and values as long as they read as the same
    // settings.
    EXPECT_EQ(read_root(compact), expected);

    // The regular expression survives the round trip as a working matcher.
    const BrokerConfig back = read_root(compact);
    // Issuer 0 is corp, and its mapping 1 is the "groups" entry with the Regex. The reference
    // points into back, which therefore has to be a named object that outlives it.
    const auto& pattern = back.auth_config.federated_jwt_config->issuers[0].role_mappings[1].pattern;
    // The optional group in ^admin(s)?$ accepts "admins", and the leading anchor rejects "xadmin".
    EXPECT_TRUE(pattern.matches("admins"));
    EXPECT_FALSE(pattern.matches("xadmin"));

    // The default configuration makes the same trip, which covers writing and reading the optional
    // sections when they are absent, a case the full sample does not reach.
    std::string default_line;
    ASSERT_TRUE(write_broker_config_json(BrokerConfig{}, default_line));
    EXPECT_EQ(read_root(default_line), BrokerConfig{});
}

}  // namespace
}  // namespace quenlo::broker::config::json_reader
