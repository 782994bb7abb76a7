// The engine configuration read from TOML: what each document gives, and for a
// faulty one, the message, the keys that lead to it and where it points.
#include "broker/config/toml_reader/broker_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "broker/config/jwt_config.hpp"

namespace quenlo::broker::config::toml_reader {
namespace {

// Reduces a read to its message, so that a table row can compare plain text. A document that reads
// gives "(read)", which no row expects, so an unwanted success shows up as an ordinary mismatch
// and error() is not called on a result that holds a value.
std::string error_of(std::string_view doc) {
    auto config = read_broker_config_toml(doc);
    if (config) return "(read)";
    return config.error().message;
}

// One refused document. The message is compared whole, not as a fragment; key path, span and
// rendered form have their own test below.
struct ErrorCase {
    std::string doc;
    std::string message;
};

// "Invalid value" marks the right kind with an unfit value: 65536 is one above the u16 top of
// 65535. "Invalid type" marks the wrong kind, such as 1.0 where a count goes. An enumeration given
// 1e400 asks for a string or table, while a string field given the same number reports the
// overflow, so the enumeration's check of the kind comes first.
TEST(TomlConfigTest, RefusedValuesNameWhatWasFoundAndExpected) {
    // Integers beyond 64 bits are named by the narrowest 128-bit type that holds them.
    // 99999999999999999999 is above 2^64 (about 1.8e19) and shows as i128; 2e38 is above the i128
    // top of about 1.7e38 and shows as u128; a number of 42 nines is above the u128 top of about
    // 3.4e38 and is an overflow. Floats are written without an exponent: 5e-324 needs 323 zeros
    // after the point, and the largest double is 17 digits followed by 292 zeros.
    const std::vector<ErrorCase> cases = {
        // integers and the widths they must fit
        {"max_clients = \"100\"", "invalid type: string \"100\", expected usize"},
        {"max_clients = -1", "invalid value: integer `-1`, expected usize"},
        {"max_packet_size = 1.0", "invalid type: floating point `1.0`, expected usize"},
        {"max_packet_size = 1e2", "invalid type: floating point `100.0`, expected usize"},
        // a float is shown by its shortest digits that read back as the same double
        {"max_packet_size = 1e23", "invalid type: floating point `100000000000000000000000.0`, expected usize"},
        {"max_packet_size = -1.5e20", "invalid type: floating point `-150000000000000000000.0`, expected usize"},
        {"max_packet_size = 0.1", "invalid type: floating point `0.1`, expected usize"},
        {"max_packet_size = 12.5e-9", "invalid type: floating point `0.0000000125`, expected usize"},
        {"max_packet_size = -0.0", "invalid type: floating point `-0.0`, expected usize"},
        {"max_packet_size = 5e-324", "invalid type: floating point `0." + std::string(323, '0') + "5`, expected usize"},
        {"max_packet_size = 1.7976931348623157e308",
         "invalid type: floating point `17976931348623157" + std::string(292, '0') + ".0`, expected usize"},
        {"max_clients = 99999999999999999999", "invalid type: integer `99999999999999999999` as i128, expected usize"},
        {"max_clients = 200000000000000000000000000000000000000",
         "invalid type: integer `200000000000000000000000000000000000000` as u128, expected usize"},
        {"max_clients = -99999999999999999999", "invalid type: integer `-99999999999999999999` as i128, expected usize"},
        {"max_clients = 999999999999999999999999999999999999999999", "integer number overflowed"},
        {"topic_alias_maximum = 65536", "invalid value: integer `65536`, expected u16"},
        {"maximum_qos = 256", "invalid value: integer `256`, expected u8"},
        {"max_outbound_rate_per_client = 4294967296", "invalid value: integer `4294967296`, expected u32"},
        // other kinds
        {"retain_available = \"true\"", "invalid type: string \"true\", expected a boolean"},
        {"retain_available = 1", "invalid type: integer `1`, expected a boolean"},
        {"response_information = 1e400", "floating-point number overflowed"},
        {"response_information = [1]", "invalid type: sequence, expected a string"},
        {"response_information = 1979-05-27T07:32:00Z", "invalid type: map, expected a string"},
        {"max_clients = 1979-05-27", "invalid type: map, expected usize"},
        {"session_expiry_interval = 07:32:00", "invalid type: map, expected a duration"},
        {"tls_config = 1979-05-27", "missing field `cert_file`"},
        {"storage_config = 5", "invalid type: integer `5`, expected struct StorageConfig"},
        // durations and addresses
        {"session_expiry_interval = \"30\"", "invalid value: string \"30\", expected a duration"},
        {"session_expiry_interval = \"0.0001h\"", "invalid value: string \"0.0001h\", expected a duration"},
        {"session_expiry_interval = 3600", "invalid type: integer `3600`, expected a duration"},
        {"bind_addresses = \"0.0.0.0:1883\"", "invalid type: string \"0.0.0.0:1883\", expected a sequence"},
        {"bind_addresses = [\"localhost:1883\"]", "invalid socket address syntax"},
        {"bind_addresses = [1883]", "invalid type: integer `1883`, expected socket address"},
        // enumerations
        {"server_delivery_strategy = \"PerTopic\"",
         "unknown variant `PerTopic`, expected one of `control_only`, `per_topic`, `per_publish`"},
        {"server_delivery_strategy = 1", "wanted string or table"},
        {"server_delivery_strategy = 1e400", "wanted string or table"},
        {"server_delivery_strategy = 1979-05-27", "wanted string or table"},
        {"server_delivery_strategy = {}", "wanted exactly 1 element, found 0 elements"},
        {"[server_delivery_strategy]\nper_topic = {}\nper_publish = {}",
         "wanted exactly 1 element, more than 1 element"},
        {"server_delivery_strategy = { per_topic = 1 }", "expected table, found integer"},
        {"server_delivery_strategy = { per_topic = \"x\" }", "expected table, found string"},
        {"server_delivery_strategy = { per_topic = { a = 1 } }", "expected empty table"},
        {"server_delivery_strategy = { per_topic = [1] }", "expected empty array"},
        // records
        {"load_balancer = []", "invalid length 0, expected struct LoadBalancerConfig with 1 element"},
        {"tls_config = [\"c.pem\", \"k.pem\"]", "invalid length 2, expected struct TlsConfig with 5 elements"},
        {"[[auth_config.federated_jwt_config.issuers]]\nname = \"a\"\nissuer = \"i\"\n"
         "key_source = { Jwks = { algorithm = \"HS256\", uri = \"u\" } }",
         "unexpected keys in table: algorithm, available keys: uri, fallback_key_file, refresh_interval_secs, "
         "cache_ttl_secs"},
        {"[[auth_config.federated_jwt_config.issuers]]\nname = \"a\"\nissuer = \"i\"\nkey_source = \"Jwks\"",
         "invalid type: unit variant, expected struct variant"},
        {"[[auth_config.federated_jwt_config.issuers]]\nname = \"a\"\nissuer = \"i\"\n"
         "key_source = { StaticFile = [\"HS256\"] }",
         "invalid length 1, expected struct variant JwtKeySource::StaticFile with 2 elements"},
        // an unknown key is skipped, but a number in it that fits nothing is not
        {"extra = { deep = [1, 2, 1e400] }", "floating-point number overflowed"},
        {"extra = [[999999999999999999999999999999999999999999]]", "integer number overflowed"},
        // the grammar's own refusal of a repeated key
        {"max_clients = 1\nmax_clients = 2", "duplicate key"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the document itself labels the
    // failing row.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.message) << c.doc;
}

// In the first document the text order and the byte order disagree: max_clients stands first, but
// "b" sorts before "m", so bind_addresses is reported. In the last one cert_file and key_file are
// both absent, yet the wrong type of require_client_cert wins, because missing keys are only
// reported once the present ones have been read.
TEST(TomlConfigTest, TheFirstFaultyKeyInByteOrderIsReported) {
    // Keys are visited in byte order, wherever they stand in the text.
    EXPECT_EQ(error_of("max_clients = \"x\"\nbind_addresses = 5"), "invalid type: integer `5`, expected a sequence");
    // Here both orders agree, so this line alone could not tell them apart; together with the
    // swapped text above it shows that position has no influence.
    EXPECT_EQ(error_of("bind_addresses = 5\nmax_clients = \"x\""), "invalid type: integer `5`, expected a sequence");
    // A value error in a table comes before a missing key of the same table.
    EXPECT_EQ(error_of("[tls_config]\nrequire_client_cert = 3"), "invalid type: integer `3`, expected a boolean");
}

// Covers the three parts of an error that the message table leaves out: the key path, the span and
// the rendered text. A span is a half-open byte range, so its length is end minus start.
TEST(TomlConfigTest, AnErrorNamesItsKeysAndPointsAtTheValue) {
    const std::string doc = "[auth_config.rate_limit]\nenabled = true\nmax_attempts = \"five\"\n";
    auto config = read_broker_config_toml(doc);
    ASSERT_FALSE(config);
    const auto& e = config.error();
    // Each part of the dotted table header becomes a key of its own, outermost first, followed by
    // the key inside the table.
    EXPECT_EQ(e.key_path, (std::vector<std::string>{"auth_config", "rate_limit", "max_attempts"}));
    // The span is optional, so it has to be present before the next lines dereference it.
    ASSERT_TRUE(e.span);
    // The cut-out text still has its quotes: the span covers the value as written, not the decoded
    // string.
    EXPECT_EQ(doc.substr(e.span->start, e.span->end - e.span->start), "\"five\"");
    EXPECT_EQ(e.to_string(),
              "TOML parse error at line 3, column 16\n"
              "  |\n"
              "3 | max_attempts = \"five\"\n"
              "  |                ^^^^^^\n"
              "invalid type: string \"five\", expected u32\n");

    // Elements of a list add their position, not a key.
    const std::string list_doc = "bind_addresses = [\"0.0.0.0:1\", \"nowhere\"]";
    // The first address is valid, so the failure must come from the second element.
    auto list = read_broker_config_toml(list_doc);
    ASSERT_FALSE(list);
    // With no position in the path, both elements would give the same keys; only the span tells
    // which one failed.
    EXPECT_EQ(list.error().key_path, (std::vector<std::string>{"bind_addresses"}));
    EXPECT_EQ(list_doc.substr(list.error().span->start, list.error().span->end - list.error().span->start),
              "\"nowhere\"");

    // A missing key of a nested record points at that record's table.
    const std::string missing_doc = "tls_config = { cert_file = \"c\" }";
    // cert_file is given and key_file is not. The path stops at tls_config, since the missing key
    // has no value to point at.
    auto missing = read_broker_config_toml(missing_doc);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `key_file`");
    EXPECT_EQ(missing.error().key_path, (std::vector<std::string>{"tls_config"}));
    // The brace stands at byte 13, right after "tls_config = ".
    EXPECT_EQ(missing.error().span->start, missing_doc.find('{'));
}

TEST(TomlConfigTest, TheFiveLineFormCountsCharactersAndTheConfigurationErrorNamesTheFormat) {
    auto config = read_broker_config_toml("a = 1\nb = 2\nmax_clients = -1\n");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().to_string(),
              "TOML parse error at line 3, column 15\n"
              "  |\n"
              "3 | max_clients = -1\n"
              "  |               ^^\n"
              "invalid value: integer `-1`, expected usize\n");

    // Columns count characters: "é" is two bytes and one column.
    auto wide = read_broker_config_toml("x = { \"é\" = 1, y = [1e400] }");
    // The bad number sits under the unknown key x, so even a skipped value must be located
    // correctly. Twenty characters come before 1e400, which gives column 21; counting bytes would
    // give 22.
    ASSERT_FALSE(wide);
    // The newline in the searched text ends the number, so column 21 cannot match the start of a
    // longer one such as 210.
    EXPECT_NE(wide.error().to_string().find("line 1, column 21\n"), std::string::npos) << wide.error().to_string();

    // The rendered TOML error follows the prefix directly. Only this fragment is matched, so
    // whatever the engine's error adds around it is not tested here.
    auto err = broker_config_from_toml_text("max_clients = -1");
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().to_string().find("Invalid TOML config: TOML parse error at line 1, column 15"),
              std::string::npos);
}

// First come documents that set nothing, then one that sets many fields in mixed forms, where
// integer, float, list, table and positional values must each land in the right field.
TEST(TomlConfigTest, AbsentKeysKeepTheDefaultsAndPresentOnesAreRead) {
    // The last document has keys that differ from max_clients by case or by one letter. Names are
    // matched exactly, so both count as unknown and the default stays.
    for (const char* doc : {"", "# only a comment\n\n", "\xEF\xBB\xBF# after a byte-order mark\n",
                            "Max_Clients = 5\nmax_client = 7\n"}) {
        auto config = read_broker_config_toml(doc);
        // GoogleTest evaluates the streamed operands only when the assertion fails, so error() is
        // not called on a successful read.
        ASSERT_TRUE(config) << doc << config.error().to_string();
        EXPECT_EQ(*config, BrokerConfig{}) << doc;
    }

    // Root keys have to stand before the first table header, because TOML assigns every later key
    // to the table above it. That is why bind_addresses can appear twice, once for the root and
    // once for tls_config.
    auto config = read_broker_config_toml(R"(
max_clients = 18446744073709551615
maximum_qos = 3
session_expiry_interval = "1h 30m"
server_keep_alive = "0s"
bind_addresses = []
server_delivery_strategy = { per_publish = [] }
unknown_section = { anything = [1, "two", 3.0] }

[tls_config]
cert_file = "cert.pem"
key_file = "key.pem"
require_client_cert = false
bind_addresses = ["0.0.0.0:8883", "[::1%3]:8883"]

[[bridges]]
name = "up"
remote_address = "example.net:1883"
client_id = "edge"
backoff_multiplier = 3
topics = [["sensors/#", "out", "AtLeastOnce", "a/", "b/"], { pattern = "cmd/#", direction = "in" }]

[load_balancer]
backends = ["x"]
)");
    ASSERT_TRUE(config) << config.error().to_string();
    // This is 2^64 - 1, the top of an unsigned 64-bit count and above the signed 64-bit range, yet
    // it reads without loss.
    EXPECT_EQ(config->max_clients, 18446744073709551615u);
    EXPECT_EQ(config->maximum_qos, 3);  // left for validation to refuse
    // 1h is 3600 s and 30m is 1800 s, together 5400 s.
    EXPECT_EQ(config->session_expiry_interval, Duration::from_secs(5400));
    EXPECT_EQ(config->server_keep_alive, Duration::from_secs(0));
    // An explicit empty list is a value of its own and gives an empty field; it is not treated as
    // an absent key.
    EXPECT_TRUE(config->bind_addresses.empty());
    // The single key of the table names the variant, and the empty array is the variant's empty
    // body.
    EXPECT_EQ(config->server_delivery_strategy, ServerDeliveryStrategy::per_publish);
    ASSERT_TRUE(config->tls_config);
    // The second entry is a bracketed IPv6 address with a scope id, which the address reader
    // accepts beside the IPv4 one.
    EXPECT_EQ(config->tls_config->bind_addresses.size(), 2u);
    EXPECT_FALSE(config->tls_config->ca_file);
    ASSERT_EQ(config->bridges.size(), 1u);
    // The text has the integer 3, which a floating-point field accepts. The reverse does not hold:
    // the table of refusals has 1.0 rejected for a count.
    EXPECT_EQ(config->bridges[0].backoff_multiplier, 3.0);
    ASSERT_EQ(config->bridges[0].topics.size(), 2u);
    // This mapping was written as an array, whose elements go to fields by position; the fourth,
    // "a/", is the local prefix.
    EXPECT_EQ(config->bridges[0].topics[0].local_prefix, "a/");
    // The second mapping is a table, so both forms may be mixed within one list.
    EXPECT_EQ(config->bridges[0].topics[1].pattern, "cmd/#");
    EXPECT_EQ(config->bridges[0].keepalive, 60);  // a bridge's own default
    ASSERT_TRUE(config->load_balancer);
    // What no key named keeps BrokerConfig{}'s value.
    EXPECT_EQ(config->auth_config, BrokerConfig{}.auth_config);
    EXPECT_EQ(config->storage_config, BrokerConfig{}.storage_config);
}

// One variant has five spellings: a bare string, an empty table or empty array as its body, and
// two header forms. The body must stay empty, as a filled one such as { a = 1 } is refused in the
// message table. The second half does the same for a record.
TEST(TomlConfigTest, EveryFormOfAnEnumerationAndARecordReadsAlike) {
    for (const char* doc : {"server_delivery_strategy = \"per_topic\"", "server_delivery_strategy = { per_topic = {} }",
                            "server_delivery_strategy = { per_topic = [] }",
                            "[server_delivery_strategy]\nper_topic = {}",
                            "[server_delivery_strategy.per_topic]"}) {
        auto config = read_broker_config_toml(doc);
        ASSERT_TRUE(config) << doc << config.error().to_string();
        EXPECT_EQ(config->server_delivery_strategy, ServerDeliveryStrategy::per_topic) << doc;
    }

    // A table by header, by dotted keys, inline, or the positional form with
    // extra elements that are never read.
    for (const char* doc : {"[storage_config]\nbackend = \"Memory\"\nbase_dir = \"/tmp/s\"",
                            "storage_config.backend = \"Memory\"\nstorage_config.base_dir = \"/tmp/s\"",
                            "storage_config = { backend = \"Memory\", base_dir = \"/tmp/s\" }",
                            "storage_config = [\"Memory\", \"/tmp/s\"]"}) {
        auto config = read_broker_config_toml(doc);
        ASSERT_TRUE(config) << doc << config.error().to_string();
        // In the positional form "Memory" and "/tmp/s" fill the first two of the record's five
        // fields. A short array is accepted here, whereas tls_config refuses two elements out of
        // five.
        EXPECT_EQ(config->storage_config.backend, StorageBackend::Memory) << doc;
        EXPECT_EQ(config->storage_config.base_dir, "/tmp/s") << doc;
        // None of the four documents gives this field, so it must hold the default in the
        // positional form too.
        EXPECT_EQ(config->storage_config.cleanup_interval, BrokerConfig{}.storage_config.cleanup_interval) << doc;
    }
    // The record has one field, which takes the first element, itself an array. The table and the
    // float after it would fit no field, yet cause no error. Too few elements is different: an
    // empty array is refused as length 0.
    auto extra = read_broker_config_toml("load_balancer = [[\"a\"], {never = \"read\"}, 1e3]");
    ASSERT_TRUE(extra) << extra.error().to_string();
    EXPECT_EQ(extra->load_balancer->backends, std::vector<std::string>{"a"});

    // A date-time where a record goes stands for a table with none of its keys.
    auto dated = read_broker_config_toml("storage_config = 1979-05-27");
    // The same date given to tls_config fails with a missing cert_file. Here it reads, because
    // every storage key may be absent.
    ASSERT_TRUE(dated) << dated.error().to_string();
    EXPECT_EQ(dated->storage_config, BrokerConfig{}.storage_config);
}

// Key sources and patterns are enumerations that can carry data: a table with one key names the
// variant, and the value of that key is its content. The second half feeds in patterns that fail
// to compile and checks message, path and span.
TEST(TomlConfigTest, JwtIssuersReadWithTheirKeySourcesAndPatterns) {
    auto config = read_broker_config_toml(R"(
[auth_config]
auth_method = "JwtFederated"

[[auth_config.federated_jwt_config.issuers]]
name = "corp"
issuer = "https://id.example"
key_source = { Jwks = { uri = "https://id.example/keys", fallback_key_file = "keys.json" } }
role_mappings = [{ claim_path = "groups", pattern = { EndsWith = "-admins" }, assign_roles = ["admin"] },
                 { claim_path = "x", pattern = "Any", assign_roles = [] }]
)");
    ASSERT_TRUE(config) << config.error().to_string();
    const auto& fed = config->auth_config.federated_jwt_config;
    ASSERT_TRUE(fed);
    ASSERT_EQ(fed->issuers.size(), 1u);
    // The document does not set this, so 60 comes from the federated record's own default, as does
    // the refresh interval of 3600 below.
    EXPECT_EQ(fed->clock_skew_secs, 60u);
    // get_if gives null when the variant holds another alternative, so the next assertion both
    // proves that Jwks was chosen and guards the dereference.
    const auto* jwks = std::get_if<JwtJwksKeySource>(&fed->issuers[0].key_source.value);
    ASSERT_NE(jwks, nullptr);
    EXPECT_EQ(jwks->refresh_interval_secs, 3600u);
    ASSERT_EQ(fed->issuers[0].role_mappings.size(), 2u);
    // Mappings keep the order of the text. This one carries a string, while the next is written as
    // the bare name "Any".
    EXPECT_EQ(fed->issuers[0].role_mappings[0].pattern.kind, ClaimPatternKind::EndsWith);
    EXPECT_EQ(fed->issuers[0].role_mappings[1].pattern.kind, ClaimPatternKind::Any);

    // A regular expression that does not compile ends the read at the pattern,
    // with the compiler's message, or the size limit's when it is too big.
    const std::pair<std::string, std::string> patterns[] = {
        {"(", ClaimPattern::make(ClaimPatternKind::Regex, "(").error()},
        {"\\pL{1000}", "Compiled regex exceeds size limit of 10485760 bytes."},
    };
    // The message for "(" is obtained from ClaimPattern::make, so the reader has to pass it on
    // unchanged. The second is a fixed text whose limit, 10485760 bytes, is 10 x 1024 x 1024.
    for (const auto& [pattern, message] : patterns) {
        SCOPED_TRACE(pattern);
        // Single quotes make a TOML literal string, in which backslashes are kept. In double
        // quotes \p would be an invalid escape, and the document would fail in the grammar before
        // any pattern was compiled.
        const std::string value = "{ Regex = '" + pattern + "' }";
        // Everything but the pattern is well formed and complete, so no other error can come
        // first.
        const std::string bad = "[[auth_config.federated_jwt_config.issuers]]\nname = \"a\"\nissuer = \"i\"\n"
                                "key_source = { StaticFile = { algorithm = \"HS256\", path = \"k\" } }\n"
                                "role_mappings = [{ claim_path = \"g\", pattern = " + value + ", assign_roles = [] }]\n";
        auto refused = read_broker_config_toml(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, message);
        // The path crosses two lists without adding positions, and it ends at the pattern key: the
        // variant name Regex is not part of it.
        EXPECT_EQ(refused.error().key_path,
                  (std::vector<std::string>{"auth_config", "federated_jwt_config", "issuers", "role_mappings", "pattern"}));
        ASSERT_TRUE(refused.error().span);
        // The span covers the whole inline table, not just the expression inside it.
        EXPECT_EQ(bad.substr(refused.error().span->start, refused.error().span->end - refused.error().span->start), value);
    }
}

}  // namespace
}  // namespace quenlo::broker::config::toml_reader
