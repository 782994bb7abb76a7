// One table of inputs and the error each configuration reader gives for it, on
// the text path (with position) and on the document path (the caller parses the
// text first; record errors carry no position there).
#include <gtest/gtest.h>

#include <functional>
#include <map>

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

using qj::JsonReadError;

// Gives readers of different result types one common shape, so that a single loop can run them
// all. The value read is dropped and only success or the error remains: this table checks
// failures, and a row that reads does not look at what was read.
struct Reader {
    std::function<qj::ReadResult<void>(std::string_view)> text;  // the whole text, end check included
    // Takes the parsed value over, as the document readers do, so each run needs a freshly parsed
    // document.
    std::function<qj::ReadResult<void>(qj::Value&&)> doc;
};

// Builds a Reader from the two functions of one section. Both parameters use the same T, so
// pairing the text reader of one type with the document reader of another does not compile. T
// disappears in the lambdas, which turn ReadResult<T> into ReadResult<void> by passing the error
// on or returning an empty success.
template <class T>
Reader section(qj::ReadResult<T> (*text)(qj::JsonTextReader&), qj::ReadResult<T> (*doc)(qj::Value&&)) {
    // The function pointer is captured by value, because the lambda lives on in the table long
    // after this call has returned.
    return {[text](std::string_view input) -> qj::ReadResult<void> {
                qj::JsonTextReader r(input);
                auto v = text(r);
                // The record's own error has to win. Going on to the end check after a failure
                // would ask a reader that stopped in the middle of the text, and could replace the
                // error under test.
                if (!v) return std::unexpected(v.error());
                // The section readers stop behind their value. Without this check a text such as
                // "{}{}" would count as read for a section, although the root reader refuses it.
                return r.end_of_text();
            },
            [doc](qj::Value&& v) -> qj::ReadResult<void> {
                // v has a name and is therefore an lvalue here, so it must be moved again to bind
                // to the Value&& parameter.
                auto out = doc(std::move(v));
                if (!out) return std::unexpected(out.error());
                return {};
            }};
}

// The names are the keys that rows use in their first member. The map is built once and shared by
// all rows; it holds only functions, so no state passes from one row to the next. A new section
// needs an entry here before a row can name it.
const std::map<std::string, Reader>& readers() {
    // The root entry is written out by hand because its text reader takes a string_view rather
    // than a JsonTextReader, which does not fit the signature that section() expects. The other
    // entries follow the common pair of signatures.
    static const std::map<std::string, Reader> all = {
        {"root",
         {[](std::string_view t) -> qj::ReadResult<void> {
              // No end check follows here, unlike in section(): this function reads the whole text
              // and reports trailing characters itself.
              auto v = read_broker_config_json(t);
              if (!v) return std::unexpected(v.error());
              return {};
          },
          [](qj::Value&& v) -> qj::ReadResult<void> {
              auto out = read_broker_config_json_value(std::move(v));
              if (!out) return std::unexpected(out.error());
              return {};
          }}},
        {"storage", section(read_storage_config_json, read_storage_config_json_value)},
        {"change_only", section(read_change_only_delivery_config_json, read_change_only_delivery_config_json_value)},
        {"echo", section(read_echo_suppression_config_json, read_echo_suppression_config_json_value)},
        {"load_balancer", section(read_load_balancer_config_json, read_load_balancer_config_json_value)},
        {"strategy", section(read_server_delivery_strategy_json, read_server_delivery_strategy_json_value)},
        {"auth", section(read_auth_config_json, read_auth_config_json_value)},
        {"rate_limit", section(read_rate_limit_config_json, read_rate_limit_config_json_value)},
        {"jwt", section(read_jwt_config_json, read_jwt_config_json_value)},
        {"federated", section(read_federated_jwt_config_json, read_federated_jwt_config_json_value)},
        {"issuers", section(read_jwt_issuer_config_list_json, read_jwt_issuer_config_list_json_value)},
        {"algorithm", section(read_jwt_algorithm_json, read_jwt_algorithm_json_value)},
        {"key_source", section(read_jwt_key_source_json, read_jwt_key_source_json_value)},
        {"mappings", section(read_jwt_role_mapping_list_json, read_jwt_role_mapping_list_json_value)},
        {"pattern", section(read_claim_pattern_json, read_claim_pattern_json_value)},
        {"tls", section(read_tls_config_json, read_tls_config_json_value)},
        {"websocket", section(read_websocket_config_json, read_websocket_config_json_value)},
        {"quic", section(read_quic_config_json, read_quic_config_json_value)},
        {"cluster", section(read_cluster_listener_config_json, read_cluster_listener_config_json_value)},
        {"transport", section(read_cluster_transport_json, read_cluster_transport_json_value)},
        {"bridges", section(read_bridge_config_list_json, read_bridge_config_list_json_value)},
        {"bridge", section(read_bridge_config_json, read_bridge_config_json_value)},
        {"topics", section(read_topic_mapping_list_json, read_topic_mapping_list_json_value)},
    };
    return all;
}

// Says how the document path compares with the text path for the same input. The two differ for
// good reasons: the text reader meets members in the order written and stops at the first fault,
// while the document is parsed completely first, so a syntax error further on comes before any
// record error, and repeated keys are already resolved when the record is read.
enum class Doc {
    same,    // the same message without position
    // With a doc_message only the message is compared, and it may differ from the text path. In
    // {"max_clients":1,"max_clients":} the text reader stops at the second key as a duplicate, but
    // the parser goes on to the missing value and reports "expected value".
    syntax,  // the parse of the document fails with the same error, position included
    // A repeated key is the usual case: {"max_clients":1,"max_clients":2} fails as text at column
    // 30, the closing quote of the second key, while the document arrives with the single value 2.
    // A row that reads on both paths uses this value too.
    ok,      // the document reads (a repeated key keeps its last value)
    // For inputs where both paths fail, or only the document does, with different words. In
    // {"allow_anonymous":true,"allow_anonymous":null} the text reports the duplicate, while the
    // document keeps the last value and so reports null where a boolean is expected. An array with
    // too many elements is "trailing characters" in text, where the closing bracket was due, but a
    // wrong length in a document, whose element count is known.
    other,   // doc_message
};

// One input with its expected outcome on both paths. The rows are brace lists filled by position,
// so the order of these members is part of the table: a new one belongs at the end, with a
// default, or the existing rows change their meaning. A row that gives its column as a number must
// pass {} for the marker before it can set doc.
struct Row {
    // A key of readers(). A name that is not in the map makes at() throw, which fails the test
    // rather than skipping the row.
    std::string reader;
    // The same string goes to both paths, and marker positions are searched in it, so the expected
    // column follows when the text in front of the marker changes.
    std::string input;
    // Compared in full, not by part. A row with an empty message must also set doc to ok or other,
    // because the default expects the document to fail. {"Jwks":["u","f"]} is such a row: the text
    // path reads the array form of the variant, but the document path refuses a sequence there.
    std::string message;  // empty: the text path reads it
    std::size_t line = 0;
    // The column; or, when 0, the column just behind the first occurrence of `after`.
    std::size_t column = 0;
    // Being the first occurrence matters when a text repeats itself. In
    // {"enabled":true,"enabled":false} the marker ,"enabled" with its comma matches only the
    // second key and gives column 25; without the comma it would match the first key and give 10.
    std::string after = {};
    // The default suits the most common case, a wrong type or range in a single member, where both
    // paths give the same words.
    Doc doc = Doc::same;
    // Read for Doc::other, and for Doc::syntax when it is not empty; the remaining cases ignore
    // it.
    std::string doc_message = {};
};

// Rows of one line whose position is given by a marker rather than by a number.
Row behind(std::string reader, std::string input, std::string message, std::string after, Doc doc = Doc::same,
           std::string doc_message = {}) {
    return Row{std::move(reader), std::move(input), std::move(message), 1, 0, std::move(after), doc,
               std::move(doc_message)};
}

// An unfinished object with the three required keys of a bridge and a trailing comma: a row adds
// one member and the closing brace. The required keys matter most where the document is expected
// to read, as with the repeated keepalive, because a missing client_id would make it fail. The
// prefix is 49 characters long, so in the row with "keepalive":65536 the last digit stands at
// column 66; the marker saves counting that by hand.
const std::string kBridge = R"({"name":"a","remote_address":"r","client_id":"c",)";
// The same idea for an issuer, but the list is open as well, so rows close with }]. The key source
// is complete, which leaves the added member as the one possible fault.
const std::string kIssuer = R"([{"name":"n","issuer":"i","key_source":{"StaticFile":{"algorithm":"HS256","path":"p"}},)";

// Asks ClaimPattern::make for the message instead of spelling it out, so the rows check that the
// pattern's own error reaches the reader's caller unchanged, and stay valid if its wording
// changes. The size limit row does spell its message out and so fixes those words.
std::string regex_error(const std::string& text) {
    auto p = ClaimPattern::make(ClaimPatternKind::Regex, text);
    // An accepted pattern gives an empty string, which would mark the row as one that reads. The
    // row still fails in that case, since its default Doc::same requires an error from the
    // document.
    return p ? std::string() : p.error();
}

// Builds the table anew on each call and returns it by value. It is a function rather than a
// constant because some rows are put together from other strings and from regex_error.
std::vector<Row> rows() {
    // One element more than the 30 fields of the root record. The first 30 have to be right for
    // their positions, otherwise the read would stop before it reached the extra 5. This also
    // guards the field order: exchanging max_clients and session_expiry_interval, for instance,
    // would put the number 1 where a duration is expected and change the error.
    std::string root_array_31 =
        R"([["0.0.0.0:1"],1,"1s",1024,1,true,1,true,true,true,0,0,0,1,null,null,null,{},null,null,null,null,null,{},{},{},0,"per_topic",[],null,5])";
    // The root object is the first open container, so the 127th bracket opens the 128th, which is
    // one too many. The text before the brackets has 11 characters, and 11 + 127 gives the
    // expected column 138. The key is unknown to the record, which shows that the limit also holds
    // for values that are skipped.
    std::string deep = R"({"unknown":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // The column is that of the last character taken when the fault is noticed. A scalar of the
    // wrong type has been read to its end: null at the start gives 4, and -1 behind
    // {"max_clients": gives 17. A map where a sequence or a duration is due is refused before its
    // brace is taken, so {} for a list gives column 0. An enumeration refuses a wrong first
    // character at that character, so null gives column 1. Integer rows mostly use the first value
    // out of range, such as 256 for u8 or 65536 for u16.
    return {
        // ---- the text as a whole, and the root record
        {"root", "", "EOF while parsing a value", 1, 0, {}, Doc::syntax},
        {"root", "  \n ", "EOF while parsing a value", 2, 1, {}, Doc::syntax},
        {"root", "{}{}", "trailing characters", 1, 3, {}, Doc::syntax},
        {"root", "null", "invalid type: null, expected struct BrokerConfig", 1, 4},
        {"root", "\"x\"", "invalid type: string \"x\", expected struct BrokerConfig", 1, 3},
        {"root", R"({"max_clients":1,"max_clients":2})", "duplicate field `max_clients`", 1, 30, {}, Doc::ok},
        {"root", R"({"max_clients":1,"max_clients":})", "duplicate field `max_clients`", 1, 30, {}, Doc::syntax,
         "expected value"},
        {"root", R"({"maximum_qos":256})", "invalid value: integer `256`, expected u8", 1, 18},
        {"root", R"({"topic_alias_maximum":65536})", "invalid value: integer `65536`, expected u16", 1, 28},
        {"root", R"({"max_clients":-1})", "invalid value: integer `-1`, expected usize", 1, 17},
        {"root", R"({"max_clients":1e3})", "invalid type: floating point `1000.0`, expected usize", 1, 18},
        {"root", R"({"max_packet_size":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected usize", 1, 39},
        behind("root", R"({"max_outbound_rate_per_client":null})", "invalid type: null, expected u32", "null"),
        behind("root", R"({"server_receive_maximum":"5"})", "invalid type: string \"5\", expected u16", "\"5\""),
        behind("root", R"({"retain_available":1})", "invalid type: integer `1`, expected a boolean", ":1"),
        behind("root", R"({"response_information":7})", "invalid type: integer `7`, expected a string", ":7"),
        behind("root", R"({"bind_addresses":["0.0.0.0"]})", "invalid socket address syntax", "\"0.0.0.0\""),
        behind("root", R"({"bind_addresses":["localhost:1883"]})", "invalid socket address syntax", "1883\""),
        behind("root", R"({"bind_addresses":["[::]"]})", "invalid socket address syntax", "]\""),
        behind("root", R"({"bind_addresses":[1883]})", "invalid type: integer `1883`, expected socket address", "1883"),
        behind("root", R"({"bind_addresses":"0.0.0.0:1883"})",
               "invalid type: string \"0.0.0.0:1883\", expected a sequence", "1883\""),
        behind("root", R"({"session_expiry_interval":7200})", "invalid type: integer `7200`, expected a duration",
               "7200"),
        behind("root", R"({"session_expiry_interval":"5"})", "invalid value: string \"5\", expected a duration",
               "\"5\""),
        behind("root", R"({"session_expiry_interval":"5 H"})", "invalid value: string \"5 H\", expected a duration",
               "H\""),
        behind("root", R"({"session_expiry_interval":"-5s"})", "invalid value: string \"-5s\", expected a duration",
               "s\""),
        behind("root", R"({"session_expiry_interval":""})", "invalid value: string \"\", expected a duration",
               "\"\""),
        behind("root", R"({"session_expiry_interval":"0x"})", "invalid value: string \"0x\", expected a duration",
               "x\""),
        behind("root", R"({"server_keep_alive":{}})", "invalid type: map, expected a duration",
               R"("server_keep_alive":)"),
        behind("root", R"({"storage_config":null})", "invalid type: null, expected struct StorageConfig", "null"),
        behind("root", R"({"auth_config":null})", "invalid type: null, expected struct AuthConfig", "null"),
        behind("root", R"({"change_only_delivery_config":5})",
               "invalid type: integer `5`, expected struct ChangeOnlyDeliveryConfig", "5"),
        behind("root", R"({"server_delivery_strategy":"PER_TOPIC"})",
               "unknown variant `PER_TOPIC`, expected one of `control_only`, `per_topic`, `per_publish`",
               "\"PER_TOPIC\""),
        behind("root", R"({"bridges":{}})", "invalid type: map, expected a sequence", R"("bridges":)"),
        behind("root", R"({"bridges":[5]})", "invalid type: integer `5`, expected struct BridgeConfig", "5"),
        behind("root", R"({"tls_config":{"cert_file":"c"}})", "missing field `key_file`", "}"),
        behind("root", root_array_31, "trailing characters", ",5", Doc::other,
               "invalid length 31, expected fewer elements in array"),
        // Two faulty members: text order on the text path, key order on a document.
        behind("root", R"({"max_clients":-1,"auth_config":null})", "invalid value: integer `-1`, expected usize",
               "-1", Doc::other, "invalid type: null, expected struct AuthConfig"),
        {"root", deep, "recursion limit exceeded", 1, 138, {}, Doc::syntax},
        {"root", "{\n  \"storage_config\": {\n    \"backend\": \"memory\"\n  }\n}",
         "unknown variant `memory`, expected `File` or `Memory`", 3, 23},

        // ---- storage and delivery
        behind("storage", R"(["Memory","/data","10m",false,true,1])", "trailing characters", "true,1", Doc::other,
               "invalid length 6, expected fewer elements in array"),
        behind("storage", R"({"backend":"memory"})", "unknown variant `memory`, expected `File` or `Memory`",
               "\"memory\""),
        behind("storage", R"({"backend":{"Memory":1}})", "invalid type: integer `1`, expected unit", ":1"),
        behind("storage", R"({"cleanup_interval":3600})", "invalid type: integer `3600`, expected a duration", "3600"),
        behind("storage", R"({"base_dir":5})", "invalid type: integer `5`, expected path string", "5"),
        behind("storage", R"({"enable_persistence":"yes"})", "invalid type: string \"yes\", expected a boolean",
               "\"yes\""),
        {"storage", "null", "invalid type: null, expected struct StorageConfig", 1, 4},
        {"load_balancer", "{}", "missing field `backends`", 1, 2},
        {"load_balancer", "[]", "invalid length 0, expected struct LoadBalancerConfig with 1 element", 1, 2},
        {"load_balancer", "[[],1]", "trailing characters", 1, 5, {}, Doc::other,
         "invalid length 2, expected fewer elements in array"},
        {"load_balancer", "true", "invalid type: boolean `true`, expected struct LoadBalancerConfig", 1, 4},
        behind("load_balancer", R"({"backends":[1]})", "invalid type: integer `1`, expected a string", "1"),
        behind("load_balancer", R"({"backends":"b"})", "invalid type: string \"b\", expected a sequence", "\"b\""),
        behind("change_only", R"({"enabled":true,"enabled":false})", "duplicate field `enabled`", ",\"enabled\"",
               Doc::ok),
        behind("change_only", R"({"topic_patterns":"a/#"})", "invalid type: string \"a/#\", expected a sequence",
               "\"a/#\""),
        behind("echo", R"({"property_key":5})", "invalid type: integer `5`, expected a string", "5"),
        {"strategy", R"({"per_publish":1})", "invalid type: integer `1`, expected unit", 1, 16},
        {"strategy", "null", "expected value", 1, 1, {}, Doc::other, "invalid type: null, expected string or map"},
        {"strategy", "{}", "expected value", 1, 2, {}, Doc::other,
         "invalid value: map, expected map with a single key"},
        {"strategy", R"({"per_topic":null,"per_publish":null})", "expected value", 1, 18, {}, Doc::other,
         "invalid value: map, expected map with a single key"},
        {"strategy", R"({"per_topic":null)", "EOF while parsing an object", 1, 17, {}, Doc::syntax},
        {"strategy", "", "EOF while parsing a value", 1, 0, {}, Doc::syntax},

        // ---- authentication
        {"auth", "null", "invalid type: null, expected struct AuthConfig", 1, 4},
        behind("auth", R"({"rate_limit":null})", "invalid type: null, expected struct RateLimitConfig", "null"),
        behind("auth", R"({"auth_method":"password"})",
               "unknown variant `password`, expected one of `None`, `Password`, `ScramSha256`, `Jwt`, `JwtFederated`",
               "\"password\""),
        behind("auth", R"({"auth_method":"SCRAM-SHA-256"})",
               "unknown variant `SCRAM-SHA-256`, expected one of `None`, `Password`, `ScramSha256`, `Jwt`, "
               "`JwtFederated`",
               "256\""),
        behind("auth", R"({"auth_method":{"Jwt":1}})", "invalid type: integer `1`, expected unit", ":1"),
        {"auth", R"({"auth_method":null})", "expected value", 1, 16, {}, Doc::other,
         "invalid type: null, expected string or map"},
        behind("auth", R"({"auth_data":[1,2,256]})", "invalid value: integer `256`, expected u8", "256"),
        behind("auth", R"({"auth_data":[-1]})", "invalid value: integer `-1`, expected u8", "-1"),
        behind("auth", R"({"auth_data":"abc"})", "invalid type: string \"abc\", expected a sequence", "\"abc\""),
        behind("auth", R"({"password_file":5})", "invalid type: integer `5`, expected path string", "5"),
        behind("auth", R"({"allow_anonymous":true,"allow_anonymous":null})", "duplicate field `allow_anonymous`",
               ",\"allow_anonymous\"", Doc::other, "invalid type: null, expected a boolean"),
        behind("auth", R"([true,null,null,"None",null,null,null,null,{},1])", "trailing characters", "{},1", Doc::other,
               "invalid length 10, expected fewer elements in array"),
        behind("rate_limit", R"({"max_attempts":4294967296})", "invalid value: integer `4294967296`, expected u32",
               "296"),
        behind("rate_limit", R"({"max_attempts":-3})", "invalid value: integer `-3`, expected u32", "-3"),
        behind("rate_limit", R"({"window_secs":-1})", "invalid value: integer `-1`, expected u64", "-1"),
        behind("rate_limit", R"({"lockout_secs":2.5})", "invalid type: floating point `2.5`, expected u64", "2.5"),
        behind("rate_limit", R"({"max_attempts":1,"max_attempts":1})", "duplicate field `max_attempts`",
               ",\"max_attempts\"", Doc::ok),

        // ---- token settings
        behind("jwt", R"({"algorithm":"HS256","secret_or_key_file":"s"})", "missing field `clock_skew_secs`", "}"),
        behind("jwt", R"({"secret_or_key_file":"s"})", "missing field `algorithm`", "}"),
        behind("jwt", R"({"algorithm":"HS256","clock_skew_secs":1})", "missing field `secret_or_key_file`", "}"),
        behind("jwt", R"({"issuer":null,"issuer":"x"})", "duplicate field `issuer`", ",\"issuer\"", Doc::other,
               "missing field `algorithm`"),
        {"jwt", R"(["RS256","k"])", "invalid length 2, expected struct JwtConfig with 5 elements", 1, 13},
        {"jwt", R"(["RS256","k",null,null,0,1])", "trailing characters", 1, 26, {}, Doc::other,
         "invalid length 6, expected fewer elements in array"},
        behind("jwt", R"({"clock_skew_secs":1.5})", "invalid type: floating point `1.5`, expected u64", "1.5"),
        behind("jwt", R"({"clock_skew_secs":-1})", "invalid value: integer `-1`, expected u64", "-1"),
        behind("jwt", R"({"clock_skew_secs":18446744073709551616})",
               "invalid type: floating point `1.8446744073709552e19`, expected u64", "616"),
        behind("jwt", R"({"secret_or_key_file":5})", "invalid type: integer `5`, expected path string", "5"),
        behind("jwt", R"({"issuer":5})", "invalid type: integer `5`, expected a string", "5"),
        behind("jwt", R"({"algorithm":"rs256"})", "unknown variant `rs256`, expected one of `HS256`, `RS256`, `ES256`",
               "\"rs256\""),
        {"jwt", "5", "invalid type: integer `5`, expected struct JwtConfig", 1, 1},
        {"federated", "{}", "missing field `issuers`", 1, 2},
        {"federated", "[]", "invalid length 0, expected struct FederatedJwtConfig with 2 elements", 1, 2},
        behind("federated", R"({"issuers":null})", "invalid type: null, expected a sequence", "null"),
        {"federated", "\"f\"", "invalid type: string \"f\", expected struct FederatedJwtConfig", 1, 3},

        // ---- issuers
        behind("issuers", R"([{"name":"n","issuer":"i"}])", "missing field `key_source`", "}"),
        {"issuers", "[{}]", "missing field `name`", 1, 3},
        behind("issuers", R"([["n","i",{"Jwks":{"uri":"u","fallback_key_file":"f"}}]])",
               "invalid length 3, expected struct JwtIssuerConfig with 13 elements", "}}]"),
        behind("issuers", kIssuer + R"("default_roles":null}])", "invalid type: null, expected a sequence",
               "\"default_roles\":null"),
        behind("issuers", kIssuer + R"("enabled":null}])", "invalid type: null, expected a boolean", ":null"),
        behind("issuers", kIssuer + R"("clock_skew_secs":null}])", "invalid type: null, expected u64", ":null"),
        behind("issuers", kIssuer + R"("clock_skew_secs":-1}])", "invalid value: integer `-1`, expected u64", "-1"),
        behind("issuers", kIssuer + R"("auth_mode":"trustedroles"}])",
               "unknown variant `trustedroles`, expected one of `IdentityOnly`, `ClaimBinding`, `TrustedRoles`",
               "\"trustedroles\""),
        behind("issuers", kIssuer + R"("role_merge_mode":"replace"}])",
               "unknown variant `replace`, expected `Merge` or `Replace`", "\"replace\""),
        behind("issuers", R"([{"name":"a","name":"b"}])", "duplicate field `name`", ",\"name\"", Doc::other,
               "missing field `issuer`"),
        {"issuers", "{}", "invalid type: map, expected a sequence", 1, 0},
        {"issuers", "null", "invalid type: null, expected a sequence", 1, 4},
        {"issuers", R"(["x"])", "invalid type: string \"x\", expected struct JwtIssuerConfig", 1, 4},

        // ---- key sources, role mappings, claim patterns
        {"key_source", R"("Jwks")", "invalid type: unit variant, expected struct variant", 1, 6},
        {"key_source", R"("StaticFile")", "invalid type: unit variant, expected struct variant", 1, 12},
        {"key_source", R"("File")", "unknown variant `File`, expected `StaticFile` or `Jwks`", 1, 6},
        {"key_source", R"({"Jwks":{"uri":"u"}})", "missing field `fallback_key_file`", 1, 19},
        {"key_source", R"({"Jwks":{}})", "missing field `uri`", 1, 10},
        {"key_source", R"({"Jwks":["u"]})", "invalid length 1, expected struct variant JwtKeySource::Jwks with 4 elements",
         1, 13, {}, Doc::other, "invalid type: sequence, expected struct variant"},
        {"key_source", R"({"Jwks":["u","f"]})", "", 0, 0, {}, Doc::other,
         "invalid type: sequence, expected struct variant"},
        {"key_source", R"({"StaticFile":["RS256"]})",
         "invalid length 1, expected struct variant JwtKeySource::StaticFile with 2 elements", 1, 23, {}, Doc::other,
         "invalid type: sequence, expected struct variant"},
        {"key_source", R"({"StaticFile":5})", "invalid type: integer `5`, expected struct variant JwtKeySource::StaticFile",
         1, 15, {}, Doc::other, "invalid type: integer `5`, expected struct variant"},
        {"key_source", R"({"Jwks":null})", "invalid type: null, expected struct variant JwtKeySource::Jwks", 1, 12, {},
         Doc::other, "invalid type: null, expected struct variant"},
        behind("key_source", R"({"Jwks":{"uri":"u","fallback_key_file":"f","refresh_interval_secs":-1}})",
               "invalid value: integer `-1`, expected u64", "-1"),
        behind("key_source", R"({"Jwks":{"uri":"u","fallback_key_file":"f","refresh_interval_secs":1.5}})",
               "invalid type: floating point `1.5`, expected u64", "1.5"),
        behind("key_source", R"({"Jwks":{"uri":"u","fallback_key_file":"f","cache_ttl_secs":"3600"}})",
               "invalid type: string \"3600\", expected u64", "\"3600\""),
        behind("key_source", R"({"Jwks":{"uri":"u","uri":"u"}})", "duplicate field `uri`", ",\"uri\"", Doc::other,
               "missing field `fallback_key_file`"),
        {"key_source", "null", "expected value", 1, 1, {}, Doc::other, "invalid type: null, expected string or map"},
        {"algorithm", R"("rs256")", "unknown variant `rs256`, expected one of `HS256`, `RS256`, `ES256`", 1, 7},
        {"mappings", "null", "invalid type: null, expected a sequence", 1, 4},
        {"mappings", "{}", "invalid type: map, expected a sequence", 1, 0},
        {"mappings", R"([["email",{"Equals":"a"}]])", "invalid length 2, expected struct JwtRoleMapping with 3 elements",
         1, 25},
        {"mappings", "[5]", "invalid type: integer `5`, expected struct JwtRoleMapping", 1, 2},
        {"mappings", R"([{"claim_path":"c","assign_roles":[]}])", "missing field `pattern`", 1, 37},
        behind("mappings", R"([{"claim_path":"c","pattern":"Equals","assign_roles":[]}])",
               "invalid type: unit variant, expected newtype variant", "\"Equals\""),
        {"pattern", R"({"Any":true})", "invalid type: boolean `true`, expected unit", 1, 11},
        {"pattern", R"("Equals")", "invalid type: unit variant, expected newtype variant", 1, 8},
        {"pattern", R"("any")",
         "unknown variant `any`, expected one of `Equals`, `Contains`, `EndsWith`, `StartsWith`, `Regex`, `Any`", 1, 5},
        {"pattern", R"({"Regex":"("})", regex_error("("), 1, 13},
        {"pattern", R"({"Regex":"a)b"})", regex_error("a)b"), 1, 15},
        // Too big once compiled: a Unicode letter class repeated a thousand times.
        {"pattern", R"({"Regex":"\\pL{1000}"})", "Compiled regex exceeds size limit of 10485760 bytes.", 1, 22},
        {"pattern", R"({"Equals":"a","Any":null})", "expected value", 1, 14, {}, Doc::other,
         "invalid value: map, expected map with a single key"},
        {"pattern", R"({"Equals":5})", "invalid type: integer `5`, expected a string", 1, 11},
        {"pattern", R"({"Equals":"a"})", "", 0, 0, {}, Doc::ok},

        // ---- listeners
        behind("tls", R"({"cert_file":"c","key_file":"k","require_client_cert":false})", "missing field `bind_addresses`",
               "false}"),
        behind("tls", R"({"key_file":"k","require_client_cert":false})", "missing field `cert_file`", "false}"),
        behind("tls", R"({"ca_file":null,"ca_file":null})", "duplicate field `ca_file`", ",\"ca_file\"", Doc::other,
               "missing field `cert_file`"),
        behind("tls", R"({"require_client_cert":false,"require_client_cert":true})",
               "duplicate field `require_client_cert`", ",\"require_client_cert\"", Doc::other,
               "missing field `cert_file`"),
        {"tls", R"(["c","k"])", "invalid length 2, expected struct TlsConfig with 5 elements", 1, 9},
        {"tls", "[]", "invalid length 0, expected struct TlsConfig with 5 elements", 1, 2},
        {"tls", "\"x\"", "invalid type: string \"x\", expected struct TlsConfig", 1, 3},
        {"tls", "5", "invalid type: integer `5`, expected struct TlsConfig", 1, 1},
        behind("tls", R"({"cert_file":"c","key_file":"k","require_client_cert":false,"bind_addresses":[5]})",
               "invalid type: integer `5`, expected socket address", "5"),
        behind("tls", R"({"cert_file":"c","key_file":"k","require_client_cert":"no","bind_addresses":[]})",
               "invalid type: string \"no\", expected a boolean", "\"no\""),
        {"websocket", R"({"path":null})", "invalid type: null, expected a string", 1, 12},
        {"websocket", R"({"use_tls":true,"use_tls":true})", "duplicate field `use_tls`", 1, 25, {}, Doc::ok},
        {"websocket", "[[],\"/\",\"mqtt\",false,1]", "trailing characters", 1, 22, {}, Doc::other,
         "invalid length 5, expected fewer elements in array"},
        {"quic", R"(["c","k"])", "invalid length 2, expected struct QuicConfig with 6 elements", 1, 9},
        {"cluster", R"([[],"Tcp",null,null,null])", "invalid length 5, expected struct ClusterListenerConfig with 6 elements",
         1, 25},
        behind("cluster", R"({"bind_addresses":[],"require_client_cert":true})", "missing field `transport`", "}"),
        {"transport", R"("tcp")", "unknown variant `tcp`, expected `Tcp` or `Quic`", 1, 5},
        {"transport", R"({"QUIC":null})", "unknown variant `QUIC`, expected `Tcp` or `Quic`", 1, 7},
        {"transport", "null", "expected value", 1, 1, {}, Doc::other, "invalid type: null, expected string or map"},
        {"transport", "[\"Tcp\"]", "expected value", 1, 1, {}, Doc::other,
         "invalid type: sequence, expected string or map"},

        // ---- bridges and topic mappings
        behind("bridge", R"({"name":"a","remote_address":"r"})", "missing field `client_id`", "}"),
        behind("bridge", R"({"remote_address":"r"})", "missing field `name`", "}"),
        {"bridge", "[]", "invalid length 0, expected struct BridgeConfig with 37 elements", 1, 2},
        {"bridge", R"(["a","r","c",null])", "invalid length 4, expected struct BridgeConfig with 37 elements", 1, 18},
        {"bridge", R"(["a","r","c",null,null])", "invalid length 7, expected struct BridgeConfig with 37 elements", 1,
         23},
        behind("bridge", R"(["a","r","c",null,null,"tcp",false,null,null,null,null,null])",
               "invalid length 18, expected struct BridgeConfig with 37 elements", "null]"),
        behind("bridge", R"(["a","r","c",null,null,"tcp",false,null,null,null,null,null,null,null,null,null,[],false,null])",
               "invalid length 27, expected struct BridgeConfig with 37 elements", "null]"),
        behind("bridge", kBridge + R"("protocol":"TLS"})",
               "unknown variant `TLS`, expected one of `tcp`, `tls`, `quic`, `quicsecure`", "\"TLS\""),
        behind("bridge", kBridge + R"("protocol":null})", "expected value", "\"protocol\":n", Doc::other,
               "invalid type: null, expected string or map"),
        behind("bridge", kBridge + R"("protocol_version":"mqttv3"})",
               "unknown variant `mqttv3`, expected one of `mqttv31`, `mqttv311`, `mqttv50`", "\"mqttv3\""),
        behind("bridge", kBridge + R"("protocol_version":"MQTTV50"})",
               "unknown variant `MQTTV50`, expected one of `mqttv31`, `mqttv311`, `mqttv50`", "\"MQTTV50\""),
        behind("bridge", kBridge + R"("quic_stream_strategy":"data"})",
               "unknown variant `data`, expected one of `control_only`, `data_per_publish`, `data_per_topic`, "
               "`data_per_subscription`",
               "\"data\""),
        behind("bridge", kBridge + R"("keepalive":65536})", "invalid value: integer `65536`, expected u16", "65536"),
        behind("bridge", kBridge + R"("connection_retries":256})", "invalid value: integer `256`, expected u8", "256"),
        behind("bridge", kBridge + R"("max_reconnect_attempts":4294967296})",
               "invalid value: integer `4294967296`, expected u32", "296"),
        behind("bridge", kBridge + R"("quic_max_streams":-1})", "invalid value: integer `-1`, expected usize", "-1"),
        behind("bridge", kBridge + R"("loop_prevention_cache_size":-1})", "invalid value: integer `-1`, expected usize",
               "-1"),
        behind("bridge", kBridge + R"("backoff_multiplier":"2"})", "invalid type: string \"2\", expected f64", "\"2\""),
        behind("bridge", kBridge + R"("reconnect_delay":10})", "invalid type: integer `10`, expected a duration", "10"),
        behind("bridge", kBridge + R"("first_retry_delay":"1 sek"})",
               "invalid value: string \"1 sek\", expected a duration", "sek\""),
        behind("bridge", kBridge + R"("fallback_protocols":null})", "invalid type: null, expected a sequence", "null"),
        behind("bridge", kBridge + R"("fallback_protocols":["tls",5]})", "expected value", "\"tls\",5", Doc::other,
               "invalid type: integer `5`, expected string or map"),
        behind("bridge", kBridge + R"("alpn_protocols":[1]})", "invalid type: integer `1`, expected a string", "[1"),
        behind("bridge", kBridge + R"("backup_brokers":[1]})", "invalid type: integer `1`, expected a string", "[1"),
        behind("bridge", kBridge + R"("keepalive":30,"keepalive":30})", "duplicate field `keepalive`", "30,\"keepalive\"",
               Doc::ok),
        behind("bridge", kBridge + R"("topics":null})", "invalid type: null, expected a sequence", "null"),
        {"bridges", "{}", "invalid type: map, expected a sequence", 1, 0},
        {"bridges", "[5]", "invalid type: integer `5`, expected struct BridgeConfig", 1, 2},
        behind("topics", R"([{"direction":"out"}])", "missing field `pattern`", "}"),
        behind("topics", R"([{"pattern":"a"}])", "missing field `direction`", "}"),
        behind("topics", R"([{"pattern":"a","direction":"in","qos":1}])", "expected value", "\"qos\":1", Doc::other,
               "invalid type: integer `1`, expected string or map"),
        behind("topics", R"([{"pattern":"a","direction":"sideways"}])",
               "unknown variant `sideways`, expected one of `in`, `out`, `both`", "\"sideways\""),
        behind("topics", R"([{"pattern":"a","direction":"in","qos":"atleastonce"}])",
               "unknown variant `atleastonce`, expected one of `AtMostOnce`, `AtLeastOnce`, `ExactlyOnce`",
               "\"atleastonce\""),
        behind("topics", R"([{"pattern":"a","direction":"in","qos":{"ExactlyOnce":0}}])",
               "invalid type: integer `0`, expected unit", ":0"),
        behind("topics", R"([{"pattern":null,"direction":"in"}])", "invalid type: null, expected a string", "null"),
        behind("topics", R"([{"pattern":"a","pattern":"b","direction":"in"}])", "duplicate field `pattern`",
               ",\"pattern\"", Doc::ok),
        {"topics", "[[]]", "invalid length 0, expected struct TopicMapping with 5 elements", 1, 3},
        {"topics", R"([["a"]])", "invalid length 1, expected struct TopicMapping with 5 elements", 1, 6},
        {"topics", R"([["a","in"]])", "invalid length 3, expected struct TopicMapping with 5 elements", 1, 11},
        {"topics", R"([["a","in","AtMostOnce"]])", "invalid length 3, expected struct TopicMapping with 5 elements", 1,
         24},
        {"topics", R"([["a","in","AtMostOnce",null]])", "invalid length 4, expected struct TopicMapping with 5 elements",
         1, 29},
        {"topics", R"([["a","in","AtMostOnce",null,null,null]])", "trailing characters", 1, 35, {}, Doc::other,
         "invalid length 6, expected fewer elements in array"},
        {"topics", "null", "invalid type: null, expected a sequence", 1, 4},
        {"topics", "[5]", "invalid type: integer `5`, expected struct TopicMapping", 1, 2},
    };
}

// Runs each row through both paths: first the text with its position, then a parse of the same
// input followed by the document reader, judged by the row's Doc value. A failed ASSERT leaves the
// whole test, so the rows behind it are not run, whereas a failed EXPECT lets the loop go on.
TEST(ConfigJsonErrors, EveryRowOnBothPaths) {
    // The vector returned by rows() is kept alive by the range-for until the loop ends, so
    // references into it are valid in the body.
    for (const auto& row : rows()) {
        // Adds the reader's name and the input to any failure below; without it a failure would
        // show only a line of this loop and not which row it came from.
        SCOPED_TRACE(row.reader + ": " + row.input);
        const auto& reader = readers().at(row.reader);
        auto text = reader.text(row.input);
        if (row.message.empty()) {
            // The streamed part is evaluated only when the expectation fails. That matters because
            // error() may be called only on a result that holds an error.
            EXPECT_TRUE(text) << text.error().to_string();
        } else {
            // Must stop here if the text was read after all, since text.error() below has no
            // defined meaning on a success.
            ASSERT_FALSE(text);
            std::size_t column = row.column;
            if (column == 0 && !row.after.empty()) {
                auto at = row.input.find(row.after);
                // A marker that does not occur in the input is a mistake in the row. Adding its
                // length to npos would wrap around to a small number and give a misleading column.
                ASSERT_NE(at, std::string::npos);
                // find counts from 0 and columns from 1, so index plus length is the column of the
                // marker's last character. In {"retain_available":1} the marker :1 is found at
                // index 19, and 19 + 2 gives 21, where the digit stands.
                column = at + row.after.size();
            }
            // Message, line and column are compared together. The extra parentheses keep the
            // commas between the braces from being taken as separators of macro arguments.
            EXPECT_EQ(text.error(), (JsonReadError{row.message, row.line, column}));
        }
        // Parses the input afresh, whatever the text path gave, so the two results do not depend
        // on each other.
        auto parsed = qj::parse_document(row.input);
        // A failed parse is put into the same result type as a failed record read, so the switch
        // can treat both alike. The cases then tell them apart by position: parse errors have one,
        // record errors do not. The parsed value is moved into the reader and is not used again.
        qj::ReadResult<void> doc = parsed ? reader.doc(std::move(*parsed)) : std::unexpected(parsed.error());
        switch (row.doc) {
            case Doc::same:
                ASSERT_FALSE(doc);
                // The expected error is built from the message alone, so a document error that
                // carried a position would fail here even if its words were right.
                EXPECT_EQ(doc.error(), (JsonReadError{row.message}));
                break;
            case Doc::syntax:
                ASSERT_FALSE(doc);
                // Without a separate message the whole error has to match, position included. This
                // reads text.error(), so a syntax row needs a non-empty message: only then has the
                // text path been shown to fail above.
                if (row.doc_message.empty()) EXPECT_EQ(doc.error(), text.error());
                else EXPECT_EQ(doc.error().message, row.doc_message);
                // Shows that the error came from the parser and not from the record reader. For
                // rows with their own doc_message this is the only check on the position, since
                // just the words were compared.
                EXPECT_TRUE(doc.error().has_position());
                break;
            case Doc::ok: EXPECT_TRUE(doc) << doc.error().to_string(); break;
            case Doc::other:
                ASSERT_FALSE(doc);
                // Requires the row's separate message, again without a position: the parse
                // succeeded and the record reader refused the value.
                EXPECT_EQ(doc.error(), (JsonReadError{row.doc_message}));
                break;
        }
    }
}

// The other side of the limit from the deep row in the table, which has one array more and fails.
// Together they fix the boundary exactly; a limit that did not count the root object would let the
// deep row through.
TEST(ConfigJsonErrors, NestingLimitCountsTheRootObject) {
    // 127 open containers read (the root object and 126 arrays in an unknown key).
    std::string ok = R"({"unknown":)" + std::string(126, '[') + std::string(126, ']') + "}";
    // The nested arrays sit under a key the record does not know, so success also means that
    // unknown keys are skipped and not refused.
    EXPECT_TRUE(read_broker_config_json(ok));
    auto doc = qj::parse_document(ok);
    // Needed before *doc is used below, as a failed parse holds no value to move from.
    ASSERT_TRUE(doc);
    EXPECT_TRUE(read_broker_config_json_value(std::move(*doc)));
}

// Checks the complete string that a caller of the text path gets to see, because it is joined from
// several places: the engine's error type puts its category in front, the conversion adds "Invalid
// JSON config: ", and the reader supplies the message with its position. A change to any of these
// shows up here.
TEST(ConfigJsonErrors, HotReloadFailureIsTheEngineConfigurationError) {
    auto r = broker_config_from_json_text(R"({"maximum_qos":256})");
    ASSERT_FALSE(r);
    // Column 18 is the last digit of 256: the brace, the quoted key and the colon take 15
    // characters, and the number fills 16 to 18.
    EXPECT_EQ(r.error().to_string(),
              "Configuration error: Invalid JSON config: invalid value: integer `256`, expected u8 at line 1 column 18");
    // The successful side of the same function: an empty object is enough, since no key of the
    // root record is required.
    EXPECT_TRUE(broker_config_from_json_text("{}"));
}

}  // namespace
}  // namespace quenlo::broker::config::json_reader
