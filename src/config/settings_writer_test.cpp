/*
 * Holds both text forms of StandaloneBrokerConfig to literal text, so a renamed, reordered or
 * dropped member fails here. The pretty form is compared as a whole for default settings, and in
 * parts for the settings from with_two_users, which the listing and redaction tests share. Each
 * call of that helper builds a new value, so no test sees another's changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/settings.hpp"

namespace vantrel::config {
namespace {

// The settings file that `--init` writes, byte for byte (no final line break).
constexpr std::string_view kDefaultPretty = R"({
  "language": "en",
  "auto_start": true,
  "bind_mode": "LocalNetwork",
  "mqtt_port": 1883,
  "websocket_enabled": false,
  "websocket_port": 9001,
  "websocket_tls_enabled": false,
  "websocket_tls_port": 9443,
  "require_auth": false,
  "persist_retained": true,
  "storage_dir": null,
  "tls": {
    "enabled": false,
    "port": 8883,
    "certfile": "",
    "keyfile": "",
    "cacertfile": "",
    "verify_peer": false,
    "fail_if_no_peer_cert": false
  },
  "bridge": {
    "enabled": false,
    "use_tls": false,
    "ca_certfile": "",
    "host": "",
    "port": 1883,
    "proto": "Mqtt311",
    "client_id": "vantrel_bridge",
    "username": "",
    "password": "",
    "forward_topic": "#",
    "subscription_topic": "#"
  },
  "users": []
})";

TEST(SettingsWriter, DefaultPrettyFormIsTheInitFile) {
    const std::string text = StandaloneBrokerConfig{}.serialize_pretty();
    EXPECT_EQ(text, kDefaultPretty);
    // The text has no final line break, so 35 breaks separate 36 lines and the last line is added
    // by hand.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 36);
}

TEST(SettingsWriter, DefaultCompactForm) {
    std::string out = "[\"tok\",";  // the form is appended where the caller stands
    StandaloneBrokerConfig{}.serialize(out);
    // serialize writes only the object: the bracket and comma before it come from the caller, and
    // the array is still open afterwards.
    EXPECT_EQ(out,
              R"(["tok",{"language":"en","auto_start":true,"bind_mode":"LocalNetwork","mqtt_port":1883,)"
              R"("websocket_enabled":false,"websocket_port":9001,"websocket_tls_enabled":false,)"
              R"("websocket_tls_port":9443,"require_auth":false,"persist_retained":true,"storage_dir":null,)"
              R"("tls":{"enabled":false,"port":8883,"certfile":"","keyfile":"","cacertfile":"",)"
              R"("verify_peer":false,"fail_if_no_peer_cert":false},"bridge":{"enabled":false,"use_tls":false,)"
              R"("ca_certfile":"","host":"","port":1883,"proto":"Mqtt311","client_id":"vantrel_bridge",)"
              R"("username":"","password":"","forward_topic":"#","subscription_topic":"#"},"users":[]})");
}

// Values that differ from the defaults, so that a member written from the wrong field shows up.
StandaloneBrokerConfig with_two_users() {
    StandaloneBrokerConfig s;
    s.storage_dir = "/var/lib/vantrel";
    s.bind_mode = BindMode::LocalOnly;
    s.bridge.proto = BridgeProto::Mqtt5;
    s.bridge.password = "up-secret";
    // Both a plain password and a hash: keeps_plain_password is false once the hash is not blank,
    // so only the hash may be written.
    s.users.push_back({"alice", "plain-never-written", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", true, true,
                       true});
    // Neither password nor hash: "password" is left out, while "password_hash" is still written as
    // an empty string. The mixed flags would reveal swapped members.
    s.users.push_back({"bob", "", "", false, true, false});
    return s;
}

TEST(SettingsWriter, UsersListedWithoutPlainPasswords) {
    const std::string text = with_two_users().serialize_pretty();
    // Cut from the indentation before "users" to the end of the text, so the comparison also
    // covers the brackets that close the list and the whole object.
    const std::string users = text.substr(text.find("  \"users\""));
    EXPECT_EQ(users, R"(  "users": [
    {
      "username": "alice",
      "password_hash": "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",
      "enabled": true,
      "can_read": true,
      "can_write": true
    },
    {
      "username": "bob",
      "password_hash": "",
      "enabled": false,
      "can_read": true,
      "can_write": false
    }
  ]
})");
    // Searched in the whole text, not just in the users part.
    EXPECT_EQ(text.find("plain-never-written"), std::string::npos);
    // The bridge password is part of the file: the upstream broker needs it.
    EXPECT_NE(text.find(R"("password": "up-secret")"), std::string::npos);
    EXPECT_NE(text.find(R"("storage_dir": "/var/lib/vantrel")"), std::string::npos);
    EXPECT_NE(text.find(R"("bind_mode": "LocalOnly")"), std::string::npos);
    EXPECT_NE(text.find(R"("proto": "Mqtt5")"), std::string::npos);

    std::string compact;
    with_two_users().serialize(compact);
    EXPECT_NE(compact.find(R"("users":[{"username":"alice","password_hash":"$argon2id$)"), std::string::npos);
    EXPECT_NE(compact.find(R"(},{"username":"bob","password_hash":"","enabled":false,"can_read":true,)"
                           R"("can_write":false}]})"),
              std::string::npos);
    // Holds because no value in these settings contains a blank; the writer copies blanks inside
    // strings in the compact form too.
    EXPECT_EQ(compact.find_first_of("\n "), std::string::npos);
}

TEST(SettingsWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string written;
    };
    const Case cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x01\x1b\x1f", 3), R"("\u0001\u001b\u001f")"},
        {"C:/dir/\x7f", "\"C:/dir/\x7f\""},  // solidus and DEL copied
        {"язык 语言", "\"язык 语言\""},       // non-ASCII unescaped
    };
    for (const auto& c : cases) {
        StandaloneBrokerConfig s;
        s.language = c.in;
        // The comma and line break after the value prove that the string ends there, with nothing
        // added behind it.
        EXPECT_NE(s.serialize_pretty().find("\"language\": " + c.written + ",\n"), std::string::npos) << c.written;
        std::string compact;
        s.serialize(compact);
        EXPECT_NE(compact.find("\"language\":" + c.written + ","), std::string::npos) << c.written;
    }
}

TEST(SettingsWriter, RedactedHidesOnlyASetBridgePassword) {
    StandaloneBrokerConfig s = with_two_users();
    const StandaloneBrokerConfig shown = s.redacted();
    // The mask has a fixed length, eight characters here for a secret of nine, so it does not show
    // how long the secret is.
    EXPECT_EQ(shown.bridge.password, "********");
    EXPECT_EQ(s.bridge.password, "up-secret");  // the original is untouched
    EXPECT_EQ(shown.serialize_pretty().find("up-secret"), std::string::npos);
    auto rest = shown;
    rest.bridge.password = s.bridge.password;
    // With the bridge password put back, equality shows that redaction changed nothing else. The
    // users stay as they were because neither has a plain password that would be kept.
    EXPECT_EQ(rest, s);

    EXPECT_EQ(StandaloneBrokerConfig{}.redacted().bridge.password, "");  // nothing to hide shows as nothing
}

}  // namespace
}  // namespace vantrel::config
