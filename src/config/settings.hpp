#pragma once
// The application's own settings, the content of "broker.json" in its
// application form: listener ports and switches, one TLS section, one bridge
// section and the user accounts. The console, the terminal interface and the
// daemon edit a copy of it field by field; `prepare_broker_config`
// (translate.hpp) turns it into the engine's `BrokerConfig`.
//
//   StandaloneBrokerConfig s;                   // the whole-record default
//   s.require_auth = true;
//   std::string text = s.serialize_pretty();    // the settings file's bytes
//
// The record checks nothing when it is read or written: ports of 0, empty
// paths or odd user names are judged by `check_settings` (settings_check.hpp).
//
// Where the text forms live:
//   settings_writer.cpp   serialize_pretty, serialize (compact), redacted
//   settings_reader.cpp   deserialize (JSON text), from_json_value (parsed document)
//   users.cpp             BrokerUser::set_password
//
// Fields are in declaration order, which is the key order of both text forms
// and the element order of the array form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/read_error.hpp"

namespace quenlo::json {
class JsonTextReader;
class Value;
}  // namespace quenlo::json

namespace vantrel::config {

// Which local address every listener binds: 127.0.0.1 or 0.0.0.0.
enum class BindMode : std::uint8_t { LocalOnly, LocalNetwork };
inline constexpr std::string_view kBindModeNames[] = {"LocalOnly", "LocalNetwork"};
constexpr std::span<const std::string_view> variant_names(BindMode) { return kBindModeNames; }
// The address the listeners bind: "0.0.0.0" for LocalNetwork, "127.0.0.1" for LocalOnly.
constexpr std::string_view bind_address(BindMode mode) {
    return mode == BindMode::LocalNetwork ? "0.0.0.0" : "127.0.0.1";
}

// The MQTT version the bridge speaks to the upstream broker.
enum class BridgeProto : std::uint8_t { Mqtt311, Mqtt5 };
inline constexpr std::string_view kBridgeProtoNames[] = {"Mqtt311", "Mqtt5"};
constexpr std::span<const std::string_view> variant_names(BridgeProto) { return kBridgeProtoNames; }

std::string_view default_bridge_client_id();  // "vantrel_bridge"
std::string_view default_forward_topic();     // "#", also the subscription topic's default

// The MQTT-over-TLS listener. Its certificate and key also serve the secure
// WebSocket listener.
struct BrokerTlsSettings {
    bool enabled = false;
    std::uint16_t port = 8883;
    std::string certfile;    // server certificate chain (PEM)
    std::string keyfile;     // server private key (PEM)
    std::string cacertfile;  // CAs that verify client certificates
    bool verify_peer = false;
    bool fail_if_no_peer_cert = false;  // with verify_peer: a client without certificate is refused

    bool operator==(const BrokerTlsSettings&) const = default;
};

// One bridge to an upstream broker. Empty texts mean "none" where noted.
struct BrokerBridgeSettings {
    bool enabled = false;
    bool use_tls = false;
    std::string ca_certfile;  // verifies the upstream broker, with use_tls
    std::string host;
    std::uint16_t port = 1883;
    BridgeProto proto = BridgeProto::Mqtt311;
    std::string client_id = std::string(default_bridge_client_id());
    std::string username;  // empty: none
    // Kept and written in the settings file as given (the upstream broker needs
    // it in clear); never logged, and shown as "********" (see `redacted`).
    std::string password;
    std::string forward_topic = std::string(default_forward_topic());       // local -> upstream; empty: none
    std::string subscription_topic = std::string(default_forward_topic());  // upstream -> local; empty: none

    bool operator==(const BrokerBridgeSettings&) const = default;
};

// One account. `password` is input: `set_password` and the settings loader
// turn it into `password_hash` (Argon2id, PHC string). Only an account that
// has no hash keeps it, and then the text forms write it back as it was
// (keeps_plain_password): an account the loader would not hash (a name that
// breaks the rule, a padded password) must not lose its credential on a save.
struct BrokerUser {
    std::string username;
    std::string password;
    std::string password_hash;
    bool enabled = true;
    bool can_read = true;   // subscribe and receive
    bool can_write = true;  // publish

    // Trims the password; an empty result clears both password fields.
    // Otherwise stores a fresh Argon2id hash and clears `password`. A password
    // with white space at either end is refused (message, account unchanged)
    // rather than trimmed behind the user's back. Failure: an error text, the
    // account unchanged.
    std::optional<std::string> set_password(std::string_view new_password);

    bool operator==(const BrokerUser&) const = default;
};

// A plain password and no hash: the password the text forms write.
bool keeps_plain_password(const BrokerUser& user);

struct StandaloneBrokerConfig {
    std::string language = "en";  // built-in code or language-pack path
    bool auto_start = true;
    BindMode bind_mode = BindMode::LocalNetwork;
    std::uint16_t mqtt_port = 1883;
    bool websocket_enabled = false;
    std::uint16_t websocket_port = 9001;
    bool websocket_tls_enabled = false;  // uses the certificate of `tls`
    std::uint16_t websocket_tls_port = 9443;
    bool require_auth = false;
    // True in the whole-record default, false when a reader finds no key: a file
    // this program writes always holds it.
    bool persist_retained = true;
    std::optional<std::string> storage_dir;  // none: under the runtime directory
    BrokerTlsSettings tls;
    BrokerBridgeSettings bridge;
    std::vector<BrokerUser> users;

    // The settings file's text: two blanks a level, one member a line, no
    // final line break. A user's plain password is written only when the user
    // has no hash (keeps_plain_password).
    std::string serialize_pretty() const;
    // Appends the compact form (no blanks, no line breaks) as one JSON value.
    void serialize(std::string& out) const;
    // A copy fit for showing: a non-empty bridge password and each plain
    // password the text forms would write become "********".
    StandaloneBrokerConfig redacted() const;

    // Reads one JSON value where the reader stands (an object, or an array of
    // the field values in order) and leaves the reader just behind it; what
    // follows is the caller's. Errors carry their line and column.
    static quenlo::json::ReadResult<StandaloneBrokerConfig> deserialize(quenlo::json::JsonTextReader& reader);
    // The same from a parsed document value; errors carry no position, and
    // members are read in key order.
    static quenlo::json::ReadResult<StandaloneBrokerConfig> from_json_value(quenlo::json::Value value);

    bool operator==(const StandaloneBrokerConfig&) const = default;
};

inline constexpr std::string_view kRedactedSecret = "********";

}  // namespace vantrel::config
