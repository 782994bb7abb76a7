// Console lines through the executor: replies, flags, actions and the settings
// before and after.
#include "console_cmd/execute.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "config/test_hashes.hpp"
#include "lang/lang_select.hpp"

namespace vantrel::console_cmd {
namespace {

using config::StandaloneBrokerConfig;
using telemetry::TelemetrySnapshot;

// The non-text half of a ConsoleOutcome, so that one equality check covers every flag at once and
// an unexpected one fails the test too. The defaults describe a plain successful answer. Values
// are given by position: `{true, false, true}` reads as ok, not cleared, settings changed, no
// action.
struct Flags {
    bool ok = true;
    bool clear = false;
    bool changed = false;
    ConsoleAction action = ConsoleAction::None;
    bool operator==(const Flags&) const = default;
};

// The order here must follow the member order of Flags. Three of the four values are bools, so a
// swap would compile silently.
Flags flags_of(const ConsoleOutcome& o) { return {o.ok, o.clear, o.settings_changed, o.action}; }

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// mismatch would be printed as raw bytes. The action appears as its number because a scoped enum
// has no stream output of its own.
void PrintTo(const Flags& f, std::ostream* os) {
    *os << "{ok " << f.ok << ", clear " << f.clear << ", changed " << f.changed << ", action "
        << static_cast<int>(f.action) << "}";
}

constexpr Flags kAnswer{};
// Only the first member, ok, is given; the others keep their defaults, so an error must not clear
// the screen, report a change or ask for an action.
constexpr Flags kError{false};
Flags act(ConsoleAction a) { return {true, false, false, a}; }

struct Case {
    std::string line;
    std::vector<std::string> lines;
    Flags flags;
};

// Runs one line with the English pack and copy_key off. The selected user starts at 0 on each call
// and is dropped afterwards, so no selection carries over from one call to the next; only `s`
// does. A null `served` makes the executor take `s` itself as what the broker serves.
ConsoleOutcome run(std::string_view line, StandaloneBrokerConfig& s, bool running = false,
                   const TelemetrySnapshot& t = {}, const StandaloneBrokerConfig* served = nullptr) {
    std::size_t selected = 0;
    return execute_console_command(line, s, {running, served}, t, lang::LangPack::en(), selected, false);
}

TEST(ConsoleExecute, CommandsWithoutEffectsOnTheSettings) {
    const auto help = lang::LangPack::en().console_help_lines;
    const std::string unknown = ": Unknown command. Type 'help'.";
    // The second row holds a tab, a no-break space and an ideographic space: they count as blanks
    // too, so the line has no words and gives an empty, successful answer. `{true, true}` means ok
    // and clear. Unknown commands are echoed with their first word only, as "frobnicate now"
    // shows.
    const std::vector<Case> cases = {
        {"", {}, kAnswer},
        {" \t\u00A0\u3000 ", {}, kAnswer},
        {"help", help, kAnswer},
        {"?", help, kAnswer},
        {"help me please", help, kAnswer},
        {"HELP", {"HELP" + unknown}, kError},
        {"Stop", {"Stop" + unknown}, kError},
        {"User list", {"User" + unknown}, kError},
        {"frobnicate now", {"frobnicate" + unknown}, kError},
        {"cls", {}, {true, true}},
        {"clear", {}, {true, true}},
        {"start", {}, act(ConsoleAction::Start)},
        {"  stop   now ", {}, act(ConsoleAction::Stop)},
        {"restart", {}, act(ConsoleAction::Restart)},
        {"save", {}, act(ConsoleAction::Save)},
        {"exit", {}, act(ConsoleAction::Exit)},
        {"quit", {}, act(ConsoleAction::Exit)},
        {"shutdown", {}, act(ConsoleAction::Shutdown)},
        {"lang", {"language = en (встроенные: ru, en, zh, es, de, fr)"}, kAnswer},
        {"lang /nonexistent/pack.json",
         {"Failed to read language pack /nonexistent/pack.json: No such file or directory"},
         kError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Fresh settings for each row, compared as a whole afterwards: a command in this table may
        // ask for an action but must leave every field alone, and must not hand back a language
        // pack.
        StandaloneBrokerConfig s;
        const StandaloneBrokerConfig before = s;
        auto o = run(c.line, s);
        EXPECT_EQ(o.lines, c.lines);
        EXPECT_EQ(flags_of(o), c.flags);
        EXPECT_FALSE(o.new_lang);
        EXPECT_EQ(s, before);
    }
}

TEST(ConsoleExecute, MaskedCommandLineHidesEverySecretArgument) {
    // However many words the secret has, one mask replaces them: "two words" becomes a single
    // ********. Masked lines come back with their blanks normalised, while a line without a secret
    // keeps even its double blank, as the bridge_user row shows. "USER add" stays as typed because
    // command names are compared exactly, so it is not the user command.
    const std::pair<std::string, std::string> cases[] = {
        {"user add alice Secret1", "user add alice ********"},
        {"  user\u00A0passwd  alice  two words ", "user passwd alice ********"},
        {"set bridge_pass hunter 2", "set bridge_pass ********"},
        {"user add alice", "user add alice"},
        {"user passwd", "user passwd"},
        {"set bridge_user  bob", "set bridge_user  bob"},
        {"user genkey dev rw", "user genkey dev rw"},
        {"USER add alice x", "USER add alice x"},
    };
    for (const auto& [line, shown] : cases) EXPECT_EQ(masked_command_line(line), shown) << line;
}

TEST(ConsoleExecute, StatusAndStatsLines) {
    StandaloneBrokerConfig s;
    s.mqtt_port = 2883;
    s.websocket_enabled = true;
    s.tls.port = 8884;
    s.require_auth = true;
    TelemetrySnapshot t;
    // 3725 = 1 * 3600 + 2 * 60 + 5, shown as 01:02:05.
    t.broker_uptime_secs = 3725;
    EXPECT_EQ(run("status extra", s, true, t).lines,
              std::vector<std::string>{
                  "RUNNING (up 01:02:05) | MQTT: 2883 | WS: true (9001) | TLS: false (8884) | auth: true | bridge: false"});
    // 360000 s is exactly 100 hours: the hours field grows past two digits instead of turning into
    // days. The expected prefix is 22 characters long, hence the substr.
    t.broker_uptime_secs = 360000;
    EXPECT_EQ(run("status", s, false, t).lines[0].substr(0, 22), "STOPPED (up 100:00:00)");

    // An enabled bridge says whether it is connected, not only that it is configured.
    s.bridge.enabled = true;
    // "connected" needs both a running broker and a connected bridge in the telemetry. The last
    // row has 1 of 1 connected but a stopped broker, so the count alone must not be believed.
    struct BridgeCase {
        bool running;
        std::uint64_t configured, connected;
        const char* shown;
    };
    for (const auto& c : {BridgeCase{true, 1, 1, "bridge: true (connected)"},
                          BridgeCase{true, 1, 0, "bridge: true (not connected)"},
                          BridgeCase{true, 0, 0, "bridge: true (not connected)"},
                          BridgeCase{false, 1, 1, "bridge: true (not connected)"}}) {
        t.bridges_configured = c.configured;
        t.bridges_connected = c.connected;
        EXPECT_TRUE(run("status", s, c.running, t).lines[0].ends_with(c.shown)) << c.shown;
    }
    // Switched off again because the full status lines expected below end in "bridge: false".
    s.bridge.enabled = false;

    // A running broker shows the settings it was started with (after a
    // restart that fell back to them, say); what changed since waits for a restart.
    StandaloneBrokerConfig served = s;
    // Two fields now differ from `s`: port 1883 against 2883 and auth false against true. The
    // status line must show the served values first and list the edited ones as waiting.
    served.mqtt_port = 1883;
    served.require_auth = false;
    t.broker_uptime_secs = 5;
    struct ServedCase {
        bool running;
        const StandaloneBrokerConfig* served;
        std::string line;
    };
    // The rows cover a broker serving different settings, one serving equal settings, and a
    // stopped one. A stopped broker reports the edited settings and has nothing waiting, even when
    // a served record is passed.
    const ServedCase served_cases[] = {
        {true, &served,
         "RUNNING (up 00:00:05) | MQTT: 1883 | WS: true (9001) | TLS: false (8884) | auth: false | bridge: false"
         " | ждут перезапуска: MQTT: 2883, auth: true"},
        {true, &s,
         "RUNNING (up 00:00:05) | MQTT: 2883 | WS: true (9001) | TLS: false (8884) | auth: true | bridge: false"},
        {false, &served,
         "STOPPED (up 00:00:05) | MQTT: 2883 | WS: true (9001) | TLS: false (8884) | auth: true | bridge: false"},
    };
    for (const auto& c : served_cases) {
        // `&s` in the table only marks the "equal settings" row. The executor gets a separate
        // copy, so the row proves that settings are compared by value and not by address.
        StandaloneBrokerConfig same_as_s = s;
        EXPECT_EQ(run("status", s, c.running, t, c.served == &s ? &same_as_s : c.served).lines,
                  std::vector<std::string>{c.line});
    }
    served.bind_mode = config::BindMode::LocalOnly;
    served.mqtt_port = s.mqtt_port;
    served.require_auth = s.require_auth;
    EXPECT_TRUE(run("status", s, true, t, &served).lines[0].ends_with(" | ждут перезапуска: bind: 0.0.0.0"));

    EXPECT_EQ(run("stats", s).lines,
              std::vector<std::string>{"Clients: 0 (max 0, total 0) | rx/tx: 0/0 (0/s, 0/s) | ↓0B ↑0B"});
    t = {};
    t.clients_now = 3;
    t.clients_max = 9;
    t.clients_total = 40;
    t.msgs_in = 1000;
    t.msgs_out = 2000;
    // Rates are rounded to whole messages: 399.6 becomes 400 and 0.4 becomes 0.
    t.in_per_sec = 399.6;
    t.out_per_sec = 0.4;
    // Sizes step by 1024: 1536 / 1024 = 1.5K, and 1048576 = 1024 * 1024 gives 1.0M.
    t.bytes_in = 1536;
    t.bytes_out = 1048576;
    auto o = run("stats", s, true, t);
    EXPECT_EQ(o.lines, std::vector<std::string>{
                           "Clients: 3 (max 9, total 40) | rx/tx: 1000/2000 (400/s, 0/s) | ↓1.5K ↑1.0M"});
    EXPECT_EQ(flags_of(o), kAnswer);

    // Texts from the active pack.
    std::size_t sel = 0;
    EXPECT_TRUE(execute_console_command("stats", s, {}, {}, lang::LangPack::ru(), sel, false)
                    .lines[0]
                    .starts_with("Клиенты: 0"));
}

TEST(ConsoleExecute, ResetKeepsUsersAndLanguageAndRestoresTheRest) {
    StandaloneBrokerConfig s;
    s.language = "de";
    s.mqtt_port = 1;
    s.auto_start = false;
    s.tls.enabled = true;
    s.bridge.password = "p";
    s.storage_dir = "/x";
    // One user with a hash and one disabled, so that a reset which kept only the names would be
    // noticed.
    s.users = {{.username = "a", .password_hash = config::testing::kHashA}, {.username = "b", .enabled = false}};
    const auto users = s.users;
    auto o = run("reset", s);
    EXPECT_EQ(o.lines, std::vector<std::string>{"Broker settings reset to defaults"});
    EXPECT_EQ(flags_of(o), (Flags{true, false, true, ConsoleAction::Reset}));
    // Built from the defaults plus the two kept parts, so comparing the whole record also covers
    // fields this test never touched.
    StandaloneBrokerConfig expected;
    expected.language = "de";
    expected.users = users;
    EXPECT_EQ(s, expected);
}

TEST(ConsoleExecute, ConfigPrintsThePrettySettingsWithTheBridgePasswordHidden) {
    StandaloneBrokerConfig s;
    auto o = run("config", s);
    EXPECT_EQ(o.lines, split_lines(s.serialize_pretty()));
    EXPECT_EQ(o.lines.front(), "{");
    EXPECT_EQ(o.lines.back(), "}");
    EXPECT_EQ(flags_of(o), kAnswer);

    s.bridge.password = "hunter2";
    o = run("config", s);
    // The lines are glued together so that one search covers the entire output. The last check
    // makes sure the mask is applied to what is printed and not to the settings themselves.
    std::string all;
    for (const auto& l : o.lines) all += l + "\n";
    EXPECT_EQ(all.find("hunter2"), std::string::npos);
    EXPECT_NE(all.find("\"********\""), std::string::npos);
    EXPECT_EQ(s.bridge.password, "hunter2");
}

TEST(ConsoleExecute, LangWithAnArgumentHandsBackThePackAndTheArgumentAsTyped) {
    StandaloneBrokerConfig s;
    s.language = "ru";
    // " cn" yields two blanks after the command, which must not end up in the argument. "EN" must
    // come back in capitals although it selects the same pack as "en": the argument is returned as
    // typed.
    for (std::string arg : {"EN", "de", " cn"}) {
        SCOPED_TRACE(arg);
        auto o = run("lang " + arg + " ignored", s);
        const std::string typed = arg == " cn" ? "cn" : arg;
        EXPECT_EQ(o.lines, std::vector<std::string>{"OK: language = " + typed});
        EXPECT_EQ(flags_of(o), kAnswer);
        ASSERT_TRUE(o.new_lang);
        EXPECT_EQ(o.new_lang->argument, typed);
        EXPECT_EQ(o.new_lang->pack, *lang::load_lang_pack(typed));
        EXPECT_EQ(s.language, "ru") << "the caller stores the language";
    }
}

TEST(ConsoleExecute, GetSetAndUserAreDispatched) {
    StandaloneBrokerConfig s;
    EXPECT_EQ(run("get port", s).lines, std::vector<std::string>{"port = 1883"});
    // Reaches the `set` handler despite the uneven blanks. The third flag says the settings
    // changed; the action stays None, since an edit alone neither saves nor restarts.
    auto o = run("set  port   1884", s);
    EXPECT_EQ(flags_of(o), (Flags{true, false, true}));
    EXPECT_EQ(s.mqtt_port, 1884);
    EXPECT_EQ(run("users", s).lines, std::vector<std::string>{"No users configured."});
    EXPECT_EQ(run("user", s).lines, std::vector<std::string>{"No users configured."});
    // Sub-commands are compared exactly as well, so LIST is not list.
    EXPECT_EQ(run("user LIST", s).lines, std::vector<std::string>{"Неизвестная подкоманда user 'LIST'"});
}

TEST(ConsoleExecute, CommandTableOrder) {
    auto cmds = console_commands();
    // An assertion that stops the test, because the index below would read out of bounds in a
    // shorter table. The spots checked pin the order in which the line editor offers the names.
    ASSERT_EQ(cmds.size(), 19u);
    EXPECT_EQ(cmds.front(), "help");
    EXPECT_EQ(cmds[10], "config");
    EXPECT_EQ(cmds.back(), "shutdown");
}

TEST(ConsoleOutcomeText, SplitLines) {
    struct Row {
        std::string text;
        std::vector<std::string> lines;
    };
    // A newline ends a line and does not open another, so "a\n" is one line and "\n" is one empty
    // line. A carriage return is dropped only directly before a newline; in "a\rb\r" both stay in
    // the text.
    for (const Row& r : std::vector<Row>{{"", {}},
                                         {"\n", {""}},
                                         {"a", {"a"}},
                                         {"a\n", {"a"}},
                                         {"a\r\nb\n", {"a", "b"}},
                                         {"a\n\nb", {"a", "", "b"}},
                                         {"a\rb\r", {"a\rb\r"}}}) {
        EXPECT_EQ(split_lines(r.text), r.lines) << r.text;
    }
}

}  // namespace
}  // namespace vantrel::console_cmd
