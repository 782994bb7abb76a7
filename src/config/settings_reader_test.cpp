/*
 * Feeds the same JSON to both readers of the settings, the one that walks the text and the one
 * that takes a parsed document, and compares their results. Round trips and defaults must agree in
 * both. The error tables show where they part: positions, repeated keys, the order in which fields
 * are judged, and the wording for enumerations and overlong arrays.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/settings.hpp"
#include "json/testing.hpp"
#include "json/text_reader.hpp"
#include "config/test_hashes.hpp"

namespace vantrel::config {
namespace {

namespace qj = quenlo::json;

// deserialize stops behind the value, so the check for the end of the text is a step of its own.
// Without it `{} {}` would pass as an empty record.
qj::ReadResult<StandaloneBrokerConfig> read_text(std::string_view text) {
    qj::JsonTextReader r(text);
    auto s = StandaloneBrokerConfig::deserialize(r);
    if (!s) return s;
    if (auto end = r.end_of_text(); !end) return std::unexpected(end.error());
    return s;
}

// Syntax errors come from parse_document, before any field is looked at. Errors about fields come
// from the second step, which no longer knows positions in the text.
qj::ReadResult<StandaloneBrokerConfig> read_document(std::string_view text) {
    auto doc = qj::parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    return StandaloneBrokerConfig::from_json_value(std::move(*doc));
}

// A record with every field away from its default, users' plain passwords
// empty (no form writes them).
StandaloneBrokerConfig busy_settings() {
    StandaloneBrokerConfig s;
    // Quotes, a backslash, a tab, a control character and non-ASCII letters, so the round trip
    // also covers escaping.
    s.language = "de \"quoted\" \\ \t\x01 Ünïcödé";
    s.auto_start = false;
    s.bind_mode = BindMode::LocalOnly;
    // The ports 0, 65535 and 1 put both ends of the 16-bit range through the round trip.
    s.mqtt_port = 0;
    s.websocket_enabled = true;
    s.websocket_port = 65535;
    s.websocket_tls_enabled = true;
    s.websocket_tls_port = 1;
    s.require_auth = true;
    s.persist_retained = false;
    // An empty string is a value here, distinct from no storage directory at all, and has to come
    // back as such.
    s.storage_dir = "";
    s.tls = {true, 8884, "/c.pem", "/k.pem", "/ca.pem", true, true};
    s.bridge = {true, true, "/bca.pem", "up.example", 8883, BridgeProto::Mqtt5, "edge", "u", "p:w", "a/#", ""};
    s.users.push_back({"alice", "", testing::kHashA, false, true, false});
    s.users.push_back({"", "", "", true, false, true});
    return s;
}

TEST(SettingsReader, EveryFormReadsBackWithEitherReader) {
    // Two records, two written forms and two readers make eight round trips. The default record
    // comes back equal although a missing persist_retained reads as false, so the written forms
    // must include that key.
    for (const StandaloneBrokerConfig& original : {StandaloneBrokerConfig{}, busy_settings()}) {
        std::string compact;
        original.serialize(compact);
        for (const std::string& text : {original.serialize_pretty(), compact}) {
            auto from_text = read_text(text);
            ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
            EXPECT_EQ(*from_text, original);
            auto from_document = read_document(text);
            ASSERT_TRUE(from_document.has_value()) << from_document.error().to_string();
            EXPECT_EQ(*from_document, original);
        }
    }
}

// A plain password is written back only by an account without a hash, which
// would lose its credential otherwise; next to a hash it is never written.
TEST(SettingsReader, PlainPasswordIsWrittenBackOnlyWithoutAHash) {
    StandaloneBrokerConfig s;
    s.users.push_back({"bob", "typed-in", "", true, true, true});
    s.users.push_back({"ann", "typed-too", std::string(testing::kHashA), true, true, true});
    auto back = read_text(s.serialize_pretty());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->users.at(0).password, "typed-in");
    EXPECT_EQ(back->users.at(0).password_hash, "");
    EXPECT_EQ(back->users.at(1).password, "");
    EXPECT_EQ(back->users.at(1).password_hash, testing::kHashA);

    // The reader hands on a plain password as it found it; hashing is the work of load_config, not
    // of this layer.
    auto with_plain = read_document(R"({"users": [{"username": "bob", "password": "typed-in"}]})");
    ASSERT_TRUE(with_plain.has_value());
    EXPECT_EQ(with_plain->users.at(0).password, "typed-in");
}

TEST(SettingsReader, MissingKeysTakeTheirDefaults) {
    StandaloneBrokerConfig expected;
    expected.persist_retained = false;  // the one key whose per-key default differs
    // Key names are case-sensitive, so "Persist_Retained" is an unknown key and its `true` has no
    // effect. An unknown key is skipped with its whole value, however deep.
    for (std::string_view text : {"{}", "[]", " { \"Persist_Retained\": true, \"unknown\": {\"deep\": [1, {}]} } "}) {
        EXPECT_EQ(read_text(text), expected) << text;
        EXPECT_EQ(read_document(text), expected) << text;
    }

    // A record given as an array is filled by position, so "on?" lands on `enabled`, the first
    // bridge field, which takes a boolean.
    auto partial = read_document(R"({"tls": {"port": 8443, "x": 1}, "bridge": ["on?"]})");
    EXPECT_EQ(partial.error().to_string(), "invalid type: string \"on?\", expected a boolean");
    // `[true]` sets only `enabled`, and the bridge fields behind it keep their defaults. A null
    // storage_dir is accepted and means no value, whereas null for a plain string such as
    // `language` is an error.
    partial = read_document(R"({"tls": {"port": 8443, "x": 1}, "bridge": [true], "storage_dir": null})");
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->tls.port, 8443);
    EXPECT_EQ(partial->tls.certfile, "");
    EXPECT_TRUE(partial->bridge.enabled);
    EXPECT_EQ(partial->bridge.client_id, "vantrel_bridge");
    EXPECT_EQ(partial->bridge.forward_topic, "#");
    EXPECT_EQ(partial->storage_dir, std::nullopt);

    // Three elements fill username, password and password_hash in that order; the three flags
    // behind them stay true, as they do for the empty object.
    auto users = read_text(R"({"users": [["carol", "pw", "h"], {}]})");
    ASSERT_TRUE(users.has_value());
    EXPECT_EQ(users->users.at(0), (BrokerUser{"carol", "pw", "h", true, true, true}));
    EXPECT_EQ(users->users.at(1), (BrokerUser{"", "", "", true, true, true}));

    // An enumeration may be a string or a map of one key with null, and both spellings occur here.
    // The empty storage_dir stays a value and does not turn into nullopt.
    auto modes = read_text(R"({"bind_mode": {"LocalOnly": null}, "bridge": {"proto": "Mqtt5"}, "storage_dir": ""})");
    ASSERT_TRUE(modes.has_value());
    EXPECT_EQ(modes->bind_mode, BindMode::LocalOnly);
    EXPECT_EQ(modes->bridge.proto, BridgeProto::Mqtt5);
    EXPECT_EQ(modes->storage_dir, std::optional<std::string>(""));

    // Both ends of the port range are accepted; the neighbours -1 and 65536 are refused in the
    // table of errors below.
    auto ports = read_document(R"({"mqtt_port": 0, "websocket_port": 65535})");
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(ports->mqtt_port, 0);
    EXPECT_EQ(ports->websocket_port, 65535);
}

TEST(SettingsReader, TextReaderStopsBehindTheValue) {
    qj::JsonTextReader r(R"(  {"language": "fr"} , "next")");
    auto s = StandaloneBrokerConfig::deserialize(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->language, "fr");
    // The offset is 20: two leading blanks and the 18 characters of the object. The blank and
    // comma behind it stay unread for whoever continues with the same reader.
    EXPECT_EQ(r.offset(), std::string_view(R"(  {"language": "fr"})").size());
}

// One input, the text reader's error (with position) and the document
// reader's (none: the document path reads it without complaint).
TEST(SettingsReader, Errors) {
    struct Case {
        std::string input;
        std::string text_error;
        std::optional<std::string> document_error;
    };
    // For a wrong number or string the column is that of the value's last character: in
    // `{"mqtt_port": 65536}` the number fills columns 15 to 19, so the error says 19. For a wrong
    // map or array it is the column before the opening bracket, as in `{"users": {}}`, where the
    // brace is at 11 and the error says 10. The array for "tls" has eight elements for seven
    // fields, which each reader words in its own way.
    const Case cases[] = {
        {R"({"mqtt_port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 19",
         "invalid value: integer `65536`, expected u16"},
        {R"({"mqtt_port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 16",
         "invalid value: integer `-1`, expected u16"},
        {R"({"tls": {"port": 1883.0}})", "invalid type: floating point `1883.0`, expected u16 at line 1 column 23",
         "invalid type: floating point `1883.0`, expected u16"},
        {R"({"bridge": {"port": "1883"}})",
         "invalid type: string \"1883\", expected u16 at line 1 column 26",
         "invalid type: string \"1883\", expected u16"},
        {R"({"auto_start": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 20",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"language": null})", "invalid type: null, expected a string at line 1 column 17",
         "invalid type: null, expected a string"},
        {R"({"storage_dir": 5})", "invalid type: integer `5`, expected a string at line 1 column 17",
         "invalid type: integer `5`, expected a string"},
        {R"({"bind_mode": "localonly"})",
         "unknown variant `localonly`, expected `LocalOnly` or `LocalNetwork` at line 1 column 25",
         "unknown variant `localonly`, expected `LocalOnly` or `LocalNetwork`"},
        {R"({"bridge": {"proto": "mqtt5"}})",
         "unknown variant `mqtt5`, expected `Mqtt311` or `Mqtt5` at line 1 column 28",
         "unknown variant `mqtt5`, expected `Mqtt311` or `Mqtt5`"},
        {R"({"bind_mode": {"LocalOnly": 1}})", "invalid type: integer `1`, expected unit at line 1 column 29",
         "invalid type: integer `1`, expected unit"},
        {R"({"bind_mode": 1})", "expected value at line 1 column 15",
         "invalid type: integer `1`, expected string or map"},
        {R"({"bind_mode": {}})", "expected value at line 1 column 16",
         "invalid value: map, expected map with a single key"},
        {R"({"bind_mode": {"LocalOnly": null, "LocalNetwork": null}})", "expected value at line 1 column 33",
         "invalid value: map, expected map with a single key"},
        {R"({"users": {}})", "invalid type: map, expected a sequence at line 1 column 10",
         "invalid type: map, expected a sequence"},
        {R"({"users": [1]})", "invalid type: integer `1`, expected struct BrokerUser at line 1 column 12",
         "invalid type: integer `1`, expected struct BrokerUser"},
        {R"({"tls": null})", "invalid type: null, expected struct BrokerTlsSettings at line 1 column 12",
         "invalid type: null, expected struct BrokerTlsSettings"},
        {R"({"bridge": "off"})", "invalid type: string \"off\", expected struct BrokerBridgeSettings at line 1 column 16",
         "invalid type: string \"off\", expected struct BrokerBridgeSettings"},
        {R"("settings")", "invalid type: string \"settings\", expected struct StandaloneBrokerConfig at line 1 column 10",
         "invalid type: string \"settings\", expected struct StandaloneBrokerConfig"},
        {"{\n  \"mqtt_port\": 1,\n  \"mqtt_port\": 2\n}", "duplicate field `mqtt_port` at line 3 column 13",
         std::nullopt},
        {R"({"tls": [true, 8883, "c", "k", "", false, false, 1]})", "trailing characters at line 1 column 50",
         "invalid length 8, expected fewer elements in array"},
        {R"({"users": [["a", "", "", true, true, true, ]]})", "trailing comma at line 1 column 44", std::nullopt},
        // The document path visits keys in byte order, so "mqtt_port" is judged before "users".
        {R"({"users": 1, "mqtt_port": -1})", "invalid type: integer `1`, expected a sequence at line 1 column 11",
         "invalid value: integer `-1`, expected u16"},
    };
    for (const auto& c : cases) {
        auto text = read_text(c.input);
        // An ASSERT, since the next line calls error(), which needs a failed result.
        ASSERT_FALSE(text.has_value()) << c.input;
        EXPECT_EQ(text.error().to_string(), c.text_error) << c.input;
        auto document = read_document(c.input);
        if (c.document_error) {
            ASSERT_FALSE(document.has_value()) << c.input;
            EXPECT_EQ(document.error().to_string(), *c.document_error) << c.input;
        } else if (c.input.find("mqtt_port") != std::string::npos) {
            ASSERT_TRUE(document.has_value()) << c.input;
            // The text reader meets the second "mqtt_port" and refuses it. The parsed document
            // holds one entry per key, so the 2 has already replaced the 1 when the record is
            // read.
            EXPECT_EQ(document->mqtt_port, 2);  // a repeated key keeps its last value
        }
    }
}

TEST(SettingsReader, SyntaxErrorsCarryTheirPosition) {
    struct Case {
        std::string input;
        std::string error;
    };
    // The first raw literal ends at its closing `)"`, so the input is `{"language": "en`, 16
    // characters with the string left open. In the second, column 13 is the quote found where the
    // colon should be. The last row is reported by the end-of-text check in read_text: the object
    // itself is complete, and the second one starts at column 4.
    const Case cases[] = {
        {R"({"language": "en)", "EOF while parsing a string at line 1 column 16"},
        {"{\"language\" \"en\"}", "expected `:` at line 1 column 13"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} {}", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto text = read_text(c.input);
        ASSERT_FALSE(text.has_value()) << c.input;
        EXPECT_EQ(text.error().to_string(), c.error) << c.input;
    }
}

}  // namespace
}  // namespace vantrel::config
