/*
 * Reads and writes single settings fields by short key names through one static table. Each table
 * entry pairs a name with a variant saying what kind of field it is, and for plain fields also how
 * to reach it in the settings record. `console_get` and `console_set` look the name up with
 * `find_key`, which resolves aliases first, then visit the variant with `show` or `store`. The
 * bridge password is kept out of the table and handled in `console_set` alone, so no lookup can
 * lead to its value. A failed `set` returns its error before anything has been written.
 */
#include "console_cmd/settings_keys.hpp"

#include <array>
#include <functional>
#include <variant>

#include "console_cmd/words.hpp"

namespace vantrel::console_cmd {
namespace {

using config::BindMode;
using config::BridgeProto;
using config::StandaloneBrokerConfig;

constexpr std::string_view kBadPort = "Ожидается порт 1..65535";
constexpr std::string_view kBadBool = "Ожидается on|off (или true|false, 1|0)";

// Where a key leads: one field of one kind. The accessors hand out a mutable
// reference; `show` only reads through it.
struct Port {
    // Returns a reference into the record passed in, so the same accessor serves both reading and
    // writing. It is valid only as long as that record lives.
    std::function<std::uint16_t&(StandaloneBrokerConfig&)> at;
};
struct Switch {
    std::function<bool&(StandaloneBrokerConfig&)> at;
};
struct Text {
    std::function<std::string&(StandaloneBrokerConfig&)> at;
};
// The empty types carry no accessor: the type itself picks the branch in `show` and `store`. These
// fields need rules of their own, as two are enums written as words and the storage directory may
// be unset.
struct Bind {};
struct Proto {};
struct StorageDir {};
struct Language {};  // get only
using Target = std::variant<Port, Switch, Text, Bind, Proto, StorageDir, Language>;

// The name is a view and must point at text that outlives the table, such as the string literals
// used below.
struct Key {
    std::string_view name;
    Target target;
};

// Turns a pointer to member into an accessor. The explicit `-> T&` matters: without it the lambda
// would return a copy, and `store` could not reach the field. The helpers `tls` and `bridge` do
// the same one level deeper, in the nested records.
template <class T>
auto member(T StandaloneBrokerConfig::*m) {
    return [m](StandaloneBrokerConfig& s) -> T& { return s.*m; };
}
template <class T>
auto tls(T config::BrokerTlsSettings::*m) {
    return [m](StandaloneBrokerConfig& s) -> T& { return s.tls.*m; };
}
template <class T>
auto bridge(T config::BrokerBridgeSettings::*m) {
    return [m](StandaloneBrokerConfig& s) -> T& { return s.bridge.*m; };
}

// Built on the first call and never changed afterwards, so pointers and views into it stay valid.
// The order of the entries is the order in which `get` lists them and `settings_keys` returns
// them. A new plain field needs one row here; a new kind of field also needs a type in Target and
// a branch in both visitors, where the final `else` would otherwise take it for Language.
const std::vector<Key>& key_table() {
    static const std::vector<Key> keys = {
        {"bind", Bind{}},
        {"port", Port{member(&StandaloneBrokerConfig::mqtt_port)}},
        {"ws", Switch{member(&StandaloneBrokerConfig::websocket_enabled)}},
        {"ws_port", Port{member(&StandaloneBrokerConfig::websocket_port)}},
        {"wss", Switch{member(&StandaloneBrokerConfig::websocket_tls_enabled)}},
        {"wss_port", Port{member(&StandaloneBrokerConfig::websocket_tls_port)}},
        {"auth", Switch{member(&StandaloneBrokerConfig::require_auth)}},
        {"persist", Switch{member(&StandaloneBrokerConfig::persist_retained)}},
        {"storage_dir", StorageDir{}},
        {"tls", Switch{tls(&config::BrokerTlsSettings::enabled)}},
        {"tls_port", Port{tls(&config::BrokerTlsSettings::port)}},
        {"tls_cert", Text{tls(&config::BrokerTlsSettings::certfile)}},
        {"tls_key", Text{tls(&config::BrokerTlsSettings::keyfile)}},
        {"tls_ca", Text{tls(&config::BrokerTlsSettings::cacertfile)}},
        {"tls_verify_peer", Switch{tls(&config::BrokerTlsSettings::verify_peer)}},
        {"tls_fail_no_peer", Switch{tls(&config::BrokerTlsSettings::fail_if_no_peer_cert)}},
        {"bridge", Switch{bridge(&config::BrokerBridgeSettings::enabled)}},
        {"bridge_tls", Switch{bridge(&config::BrokerBridgeSettings::use_tls)}},
        {"bridge_ca", Text{bridge(&config::BrokerBridgeSettings::ca_certfile)}},
        {"bridge_host", Text{bridge(&config::BrokerBridgeSettings::host)}},
        {"bridge_port", Port{bridge(&config::BrokerBridgeSettings::port)}},
        {"bridge_proto", Proto{}},
        {"bridge_client_id", Text{bridge(&config::BrokerBridgeSettings::client_id)}},
        {"bridge_user", Text{bridge(&config::BrokerBridgeSettings::username)}},
        {"bridge_fwd", Text{bridge(&config::BrokerBridgeSettings::forward_topic)}},
        {"bridge_sub", Text{bridge(&config::BrokerBridgeSettings::subscription_topic)}},
        {"lang", Language{}},
    };
    return keys;
}

// Older or longer spellings accepted by `get` and `set` but left out of the key list. Each must
// map to a name in the key table, not to another alias.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAliases = {{
    {"mqtt_port", "port"},
    {"websocket", "ws"},
    {"require_auth", "auth"},
    {"persist_retained", "persist"},
}};

// Deliberately absent from the key table: a row there would make `get bridge_pass` print the
// password.
constexpr std::string_view kBridgePass = "bridge_pass";

// Null for an unknown name; letter case counts, so "Port" is not found. An alias is replaced
// first, "mqtt_port" becoming "port", and the table is then searched for the result.
const Key* find_key(std::string_view name) {
    for (const auto& [alias, key] : kAliases)
        if (alias == name) name = key;
    for (const auto& k : key_table())
        if (k.name == name) return &k;
    return nullptr;
}

std::string show(const Target& target, const StandaloneBrokerConfig& settings) {
    auto& s = const_cast<StandaloneBrokerConfig&>(settings);  // the accessors only read here
    return std::visit(
        [&]<class T>(const T& t) -> std::string {
            if constexpr (std::is_same_v<T, Port>) {
                return std::to_string(t.at(s));
            } else if constexpr (std::is_same_v<T, Switch>) {
                return t.at(s) ? "true" : "false";
            } else if constexpr (std::is_same_v<T, Text>) {
                return t.at(s);
            } else if constexpr (std::is_same_v<T, Bind>) {
                // The enum value serves as index into the name array, so the names must stay in
                // enumerator order; the same goes for the protocol below.
                return std::string(config::kBindModeNames[static_cast<std::size_t>(s.bind_mode)]);
            } else if constexpr (std::is_same_v<T, Proto>) {
                return std::string(config::kBridgeProtoNames[static_cast<std::size_t>(s.bridge.proto)]);
            } else if constexpr (std::is_same_v<T, StorageDir>) {
                // An unset directory is shown as a placeholder, so it can be told from an empty
                // value.
                return s.storage_dir ? *s.storage_dir : "<temp>";
            } else {
                return s.language;
            }
        },
        target);
}

// Parses `value` for the target and stores it; the error message otherwise.
std::optional<std::string> store(const Target& target, const std::string& value, StandaloneBrokerConfig& s) {
    return std::visit(
        [&]<class T>(const T& t) -> std::optional<std::string> {
            if constexpr (std::is_same_v<T, Port>) {
                // The parser writes through the reference only on success, so a bad value leaves
                // the old port in place. The switch branch relies on the same rule.
                return parse_port(value, t.at(s));
            } else if constexpr (std::is_same_v<T, Switch>) {
                return parse_bool(value, t.at(s));
            } else if constexpr (std::is_same_v<T, Text>) {
                // Text is stored as given; whether a certificate file exists or a host resolves is
                // not checked here.
                t.at(s) = value;
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, Bind>) {
                // Enum words are matched in lower case, so "Local" and "LOCALNETWORK" both work.
                const std::string v = lower(value);
                if (v == "local" || v == "localonly" || v == "127.0.0.1") {
                    s.bind_mode = BindMode::LocalOnly;
                } else if (v == "network" || v == "localnetwork" || v == "0.0.0.0") {
                    s.bind_mode = BindMode::LocalNetwork;
                } else {
                    return std::string("Ожидается local | network");
                }
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, Proto>) {
                const std::string v = lower(value);
                if (v == "5" || v == "5.0" || v == "quenlo") {
                    s.bridge.proto = BridgeProto::Mqtt5;
                } else if (v == "311" || v == "3.1.1" || v == "mqtt311") {
                    s.bridge.proto = BridgeProto::Mqtt311;
                } else {
                    return std::string("Ожидается 311 | 5");
                }
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, StorageDir>) {
                // Compared exactly, unlike the enum words: "none" clears the directory, while
                // "None" is stored as a directory name.
                if (value == "none" || value == "null") {
                    s.storage_dir.reset();
                } else {
                    s.storage_dir = value;
                }
                return std::nullopt;
            } else {
                // The language can be read through `get lang` but not set here, so it is answered
                // like an unknown key. The `lang` command is the way to change it.
                return std::string("Неизвестный ключ (введите 'get' для списка)");
            }
        },
        target);
}

// Rebuilds a value that was split into words. Runs of blanks or tabs between the words come back
// as one blank: "/a  b<tab>c.pem" ends up as "/a b c.pem".
std::string joined(std::span<const std::string> words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace

std::span<const std::string_view> settings_keys() {
    // Filled once from the key table; the returned span stays valid because both the vector and
    // the names it views are static.
    static const auto names = [] {
        std::vector<std::string_view> out;
        for (const auto& k : key_table()) out.push_back(k.name);
        return out;
    }();
    return names;
}

std::optional<std::string> parse_port(std::string_view text, std::uint16_t& port) {
    // One plus sign is allowed. A second one, or a plus with nothing after it, fails in the checks
    // that follow.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::string(kBadPort);
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::string(kBadPort);
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking inside the loop keeps `v` at 65535 or less before each step, so `v * 10 + 9` is
        // at most 655359 and cannot overflow, however long the input. "99999999999999999999" is
        // rejected at its fifth digit.
        if (v > 65535) return std::string(kBadPort);
    }
    // Zero can be judged only after the last digit, since leading zeros are allowed: "080" gives
    // 80, but "0" and "000" fail.
    if (v == 0) return std::string(kBadPort);
    port = static_cast<std::uint16_t>(v);
    return std::nullopt;
}

std::optional<std::string> parse_bool(std::string_view text, bool& value) {
    const std::string v = lower(text);
    if (v == "on" || v == "yes" || v == "true" || v == "1") {
        value = true;
    } else if (v == "off" || v == "no" || v == "false" || v == "0") {
        value = false;
    } else {
        // `value` is still untouched here, so the caller's setting survives a misspelt word or an
        // empty text.
        return std::string(kBadBool);
    }
    return std::nullopt;
}

ConsoleOutcome console_get(std::span<const std::string> args, const StandaloneBrokerConfig& settings) {
    if (args.empty()) {
        std::string list;
        for (auto name : settings_keys()) {
            if (!list.empty()) list += ", ";
            list += name;
        }
        return console_answer("Ключи: " + list);
    }
    // The reply repeats the name as typed, so an alias is not replaced by its key: `get mqtt_port`
    // answers "mqtt_port = 1883". Further words are ignored.
    const std::string& name = args[0];
    const Key* key = find_key(name);
    if (key == nullptr) return console_error_outcome("Неизвестный ключ '" + name + "'. Введите 'get'.");
    return console_answer(name + " = " + show(key->target, settings));
}

ConsoleOutcome console_set(std::span<const std::string> args, StandaloneBrokerConfig& settings) {
    if (args.size() < 2) return console_error_outcome("Использование: set <key> <value>");
    const std::string& name = args[0];
    // All words after the key form the value, so `set port 18 83` hands "18 83" to the parser and
    // fails on the blank instead of quietly storing 18.
    const std::string value = joined(args.subspan(1));

    std::optional<std::string> problem;
    bool secret = false;
    // Must be tested before the table lookup, which does not know this key and would report it as
    // unknown.
    if (name == kBridgePass) {
        settings.bridge.password = value;
        secret = true;
    } else if (const Key* key = find_key(name)) {
        problem = store(key->target, value, settings);
    } else {
        problem = "Неизвестный ключ (введите 'get' для списка)";
    }
    if (problem) return console_error_outcome("Ошибка: " + *problem);
    // The bridge password is written but never shown back, not even in the reply.
    const std::string shown = secret ? std::string(config::kRedactedSecret) : value;
    // Reports a change even if the new value equals the old one. The reply shows the value as
    // typed and not as stored: `set port 080` stores 80 but answers "OK: port = 080".
    return console_change("OK: " + name + " = " + shown + " (для применения: restart / save)");
}

}  // namespace vantrel::console_cmd
