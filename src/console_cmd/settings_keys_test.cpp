// get and set: each line with the settings before and after.
#include "console_cmd/settings_keys.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "console_cmd/words.hpp"

namespace vantrel::console_cmd {
namespace {

using config::StandaloneBrokerConfig;
using Edit = std::function<void(StandaloneBrokerConfig&)>;

// The tail of each successful `set` reply, kept in one place because most expected replies below
// are put together from it.
const std::string kApply = " (для применения: restart / save)";

// `line` holds only the arguments, without the command word. The split words are kept in a local
// variable because console_get takes a span that does not own them.
ConsoleOutcome get(std::string_view line, const StandaloneBrokerConfig& s) {
    auto words = split_words(line);
    return console_get(words, s);
}
ConsoleOutcome set(std::string_view line, StandaloneBrokerConfig& s) {
    auto words = split_words(line);
    return console_set(words, s);
}

TEST(ConsoleSettingsKeys, GetListsKeysAndShowsValues) {
    StandaloneBrokerConfig s;
    s.tls.certfile = "/etc/c.pem";
    // The password is set on purpose: the `bridge_pass` row must give the unknown-key error even
    // when there is something to hide.
    s.bridge.password = "secret";
    struct Case {
        std::string args;
        std::string line;
        // Successful rows leave this out; only the two unknown-key rows at the end set it to
        // false.
        bool ok = true;
    };
    // Aliases are answered under the name typed, and the second word in "mqtt_port extra" is
    // ignored. An empty text such as tls_key leaves nothing after the equals sign, while an unset
    // storage directory gets the placeholder. "Port" fails because key names are case-sensitive.
    const std::vector<Case> cases = {
        {"",
         "Ключи: bind, port, ws, ws_port, wss, wss_port, auth, persist, storage_dir, tls, tls_port, tls_cert, tls_key, "
         "tls_ca, tls_verify_peer, tls_fail_no_peer, bridge, bridge_tls, bridge_ca, bridge_host, bridge_port, "
         "bridge_proto, bridge_client_id, bridge_user, bridge_fwd, bridge_sub, lang"},
        {"bind", "bind = LocalNetwork"},
        {"port", "port = 1883"},
        {"mqtt_port extra", "mqtt_port = 1883"},
        {"websocket", "websocket = false"},
        {"require_auth", "require_auth = false"},
        {"persist_retained", "persist_retained = true"},
        {"storage_dir", "storage_dir = <temp>"},
        {"tls_cert", "tls_cert = /etc/c.pem"},
        {"tls_key", "tls_key = "},
        {"bridge_proto", "bridge_proto = Mqtt311"},
        {"bridge_client_id", "bridge_client_id = vantrel_bridge"},
        {"bridge_fwd", "bridge_fwd = #"},
        {"lang", "lang = en"},
        {"bridge_pass", "Неизвестный ключ 'bridge_pass'. Введите 'get'.", false},
        {"Port", "Неизвестный ключ 'Port'. Введите 'get'.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto o = get(c.args, s);
        EXPECT_EQ(o.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_FALSE(o.settings_changed);
    }
    // Counts the listed keys only; the four aliases and bridge_pass are not among them. Adding a
    // key means changing this number and the list in the first row.
    EXPECT_EQ(settings_keys().size(), 27u);
}

TEST(ConsoleSettingsKeys, SetChangesExactlyOneFieldOrNothing) {
    struct Case {
        std::string line;
        Edit expected_edit;       // applied to the defaults: the settings after the command
        std::string reply;        // "" : "OK: <args as joined> (для применения ...)"
    };
    const std::string port_error = "Ошибка: Ожидается порт 1..65535";
    const std::string bool_error = "Ошибка: Ожидается on|off (или true|false, 1|0)";
    const std::string unknown = "Ошибка: Неизвестный ключ (введите 'get' для списка)";
    // For rows that must fail: the expected settings stay at their defaults.
    const Edit none = [](StandaloneBrokerConfig&) {};
    // Port rows walk the limits: 65535 passes, 0 and 65536 fail, and a sign alone or a trailing
    // letter is refused. "port 18 83" shows that the words are joined before parsing. "storage_dir
    // None" is stored as a name, because only the lower-case word clears the directory. Some rows,
    // such as "port +1883", set a field to its default and must still answer OK.
    const std::vector<Case> cases = {
        {"port +1883", [](auto& s) { s.mqtt_port = 1883; }, ""},
        {"port 080", [](auto& s) { s.mqtt_port = 80; }, ""},
        {"mqtt_port 65535", [](auto& s) { s.mqtt_port = 65535; }, ""},
        {"port 0", none, port_error},
        {"port 65536", none, port_error},
        {"port -1", none, port_error},
        {"port 1883x", none, port_error},
        {"port +", none, port_error},
        {"port 18 83", none, port_error},
        {"ws_port 9002", [](auto& s) { s.websocket_port = 9002; }, ""},
        {"wss_port 9444", [](auto& s) { s.websocket_tls_port = 9444; }, ""},
        {"tls_port 8884", [](auto& s) { s.tls.port = 8884; }, ""},
        {"bridge_port 1884", [](auto& s) { s.bridge.port = 1884; }, ""},
        {"ws YES", [](auto& s) { s.websocket_enabled = true; }, ""},
        {"websocket On", [](auto& s) { s.websocket_enabled = true; }, ""},
        {"ws 1", [](auto& s) { s.websocket_enabled = true; }, ""},
        {"ws enable", none, bool_error},
        {"wss true", [](auto& s) { s.websocket_tls_enabled = true; }, ""},
        {"auth on", [](auto& s) { s.require_auth = true; }, ""},
        {"require_auth yes", [](auto& s) { s.require_auth = true; }, ""},
        {"persist OFF", [](auto& s) { s.persist_retained = false; }, ""},
        {"persist_retained no", [](auto& s) { s.persist_retained = false; }, ""},
        {"tls on", [](auto& s) { s.tls.enabled = true; }, ""},
        {"tls_verify_peer 1", [](auto& s) { s.tls.verify_peer = true; }, ""},
        {"tls_fail_no_peer true", [](auto& s) { s.tls.fail_if_no_peer_cert = true; }, ""},
        {"bridge on", [](auto& s) { s.bridge.enabled = true; }, ""},
        {"bridge_tls on", [](auto& s) { s.bridge.use_tls = true; }, ""},
        {"bind 127.0.0.1", [](auto& s) { s.bind_mode = config::BindMode::LocalOnly; }, ""},
        {"bind Local", [](auto& s) { s.bind_mode = config::BindMode::LocalOnly; }, ""},
        {"bind LOCALNETWORK", [](auto& s) { s.bind_mode = config::BindMode::LocalNetwork; }, ""},
        {"bind any", none, "Ошибка: Ожидается local | network"},
        {"bridge_proto 5.0", [](auto& s) { s.bridge.proto = config::BridgeProto::Mqtt5; }, ""},
        {"bridge_proto MQTT311", [](auto& s) { s.bridge.proto = config::BridgeProto::Mqtt311; }, ""},
        {"bridge_proto 3.1", none, "Ошибка: Ожидается 311 | 5"},
        {"storage_dir /srv/data", [](auto& s) { s.storage_dir = "/srv/data"; }, ""},
        {"storage_dir None", [](auto& s) { s.storage_dir = "None"; }, ""},
        {"tls_cert /a  b\tc.pem", [](auto& s) { s.tls.certfile = "/a b c.pem"; }, "OK: tls_cert = /a b c.pem" + kApply},
        {"tls_key k.pem", [](auto& s) { s.tls.keyfile = "k.pem"; }, ""},
        {"tls_ca ca.pem", [](auto& s) { s.tls.cacertfile = "ca.pem"; }, ""},
        {"bridge_ca up.pem", [](auto& s) { s.bridge.ca_certfile = "up.pem"; }, ""},
        {"bridge_host up.example", [](auto& s) { s.bridge.host = "up.example"; }, ""},
        {"bridge_client_id edge-1", [](auto& s) { s.bridge.client_id = "edge-1"; }, ""},
        {"bridge_user u", [](auto& s) { s.bridge.username = "u"; }, ""},
        {"bridge_fwd a/#", [](auto& s) { s.bridge.forward_topic = "a/#"; }, ""},
        {"bridge_sub b/+", [](auto& s) { s.bridge.subscription_topic = "b/+"; }, ""},
        {"bridge_pass hunter2", [](auto& s) { s.bridge.password = "hunter2"; },
         "OK: bridge_pass = ******** (для применения: restart / save)"},
        {"lang en", none, unknown},
        {"Port 1884", none, unknown},
        {"port", none, "Использование: set <key> <value>"},
        {"", none, "Использование: set <key> <value>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each row starts from defaults, so the rows do not depend on their order. The expected
        // record is a second default one with just the row's edit applied; comparing whole records
        // also catches a write to a wrong field.
        StandaloneBrokerConfig s;
        StandaloneBrokerConfig expected;
        c.expected_edit(expected);
        auto o = set(c.line, s);
        EXPECT_EQ(s, expected);
        // Used only for failing rows. It cannot be demanded of successful ones, since "port +1883"
        // succeeds and leaves the record equal to the defaults.
        const bool changed = !(expected == StandaloneBrokerConfig{});
        const auto space = c.line.find(' ');
        // An empty reply stands for the usual one, cut from the line at its first blank: "port
        // 080" gives "OK: port = 080" plus the tail. Rows whose reply differs from the typed text,
        // by collapsed blanks or the mask, must spell it out, and so must lines without a blank,
        // which have no value to cut out.
        const std::string reply =
            c.reply.empty() ? "OK: " + c.line.substr(0, space) + " = " + c.line.substr(space + 1) + kApply : c.reply;
        EXPECT_EQ(o.lines, std::vector<std::string>{reply});
        EXPECT_EQ(o.ok, reply.starts_with("OK: "));
        // Every accepted `set` reports a change, even one that stores the value already there.
        EXPECT_EQ(o.settings_changed, o.ok);
        EXPECT_EQ(o.action, ConsoleAction::None);
        if (!o.ok) {
            // Checks the table itself: a row that expects an error must not also carry an edit.
            EXPECT_FALSE(changed);
        }
    }
    // "none" and "null" clear the storage directory; get then shows the placeholder.
    StandaloneBrokerConfig s;
    // Filled before each of the two commands, so that both words have something to clear;
    // otherwise the second would pass without doing anything.
    s.storage_dir = "/x";
    set("storage_dir none", s);
    EXPECT_FALSE(s.storage_dir);
    s.storage_dir = "/x";
    set("storage_dir null", s);
    EXPECT_EQ(get("storage_dir", s).lines, std::vector<std::string>{"storage_dir = <temp>"});
}

TEST(ConsoleSettingsKeys, ParsersLeaveTheTargetAloneOnFailure) {
    // 7 is neither the default port nor a value in any input below, so a stray write would show.
    std::uint16_t port = 7;
    EXPECT_EQ(parse_port("1 ", port), "Ожидается порт 1..65535");
    EXPECT_EQ(parse_port("1.5", port), "Ожидается порт 1..65535");
    // Far beyond 64 bits: the text must be refused for its range and not wrap round to some valid
    // port.
    EXPECT_EQ(parse_port("99999999999999999999", port), "Ожидается порт 1..65535");
    EXPECT_EQ(port, 7);
    // The parsers return an error text or nothing, so EXPECT_FALSE means success here. Leading
    // zeros do not count towards the size: "00001" is port 1.
    EXPECT_FALSE(parse_port("00001", port));
    EXPECT_EQ(port, 1);
    bool b = true;
    // EXPECT_TRUE means an error text came back. Neither the empty text nor the cut-off "tru"
    // counts as a switch word, and `b` keeps its starting value until "FALSE" is accepted in
    // capitals.
    EXPECT_TRUE(parse_bool("", b));
    EXPECT_TRUE(parse_bool("tru", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(parse_bool("FALSE", b));
    EXPECT_FALSE(b);
}

}  // namespace
}  // namespace vantrel::console_cmd
