/*
 * Runs one console line: it is split into words, the first picks the command, and the reply comes
 * back as a ConsoleOutcome. Broker actions are only named in the outcome, for the caller to carry
 * out. Settings are edited in place, while status and statistics are formatted from the broker
 * view and telemetry passed in. Files named by the line are read before the dispatch, either by
 * the caller or by the shorter overload. The same word splitting serves to hide secrets when a
 * line is shown.
 */
#include "console_cmd/execute.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "console_cmd/settings_keys.hpp"
#include "console_cmd/user_commands.hpp"
#include "console_cmd/words.hpp"
#include "lang/lang_select.hpp"
#include "telemetry/format_bytes.hpp"

namespace vantrel::console_cmd {
namespace {

using config::StandaloneBrokerConfig;

// Kept by hand beside the dispatch in execute_console_command: a new command needs an entry in
// both. "?" works as help but isn't listed.
constexpr std::array<std::string_view, 19> kCommands = {
    "help", "clear", "cls",  "start", "stop", "restart", "save", "reset", "status", "stats",
    "config", "lang", "get", "set", "users", "user", "exit", "quit", "shutdown",
};

ConsoleOutcome action(ConsoleAction a) {
    ConsoleOutcome o;
    o.action = a;
    return o;
}

std::string uptime(std::uint64_t secs) {
    // Hours don't roll over into days: 3725 s gives "01:02:05" and 360000 s gives "100:00:00".
    return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

// "false" when off; when on, whether the running broker's bridges are all
// connected to their remote broker.
std::string bridge_state(const StandaloneBrokerConfig& s, bool running, const telemetry::TelemetrySnapshot& t) {
    if (!s.bridge.enabled) return "false";
    // Without the `> 0` test, zero bridges configured and zero connected would count as connected.
    const bool connected = running && t.bridges_configured > 0 && t.bridges_connected == t.bridges_configured;
    return connected ? "true (connected)" : "true (not connected)";
}

// The fields of the status line that a restart applies, as the line shows them.
std::vector<std::string> restart_fields(const StandaloneBrokerConfig& s) {
    // status_line compares two of these lists index by index, so the order and number of entries
    // must not depend on the settings. A setting missing here is never reported as waiting. The
    // bridge entry leaves out the connection state, which no restart setting determines.
    return {fmt::format("MQTT: {}", s.mqtt_port),
            fmt::format("WS: {} ({})", s.websocket_enabled, s.websocket_port),
            fmt::format("TLS: {} ({})", s.tls.enabled, s.tls.port),
            fmt::format("auth: {}", s.require_auth),
            fmt::format("bridge: {}", s.bridge.enabled),
            fmt::format("bind: {}", config::bind_address(s.bind_mode))};
}

// What a running broker serves comes from the settings it was started with;
// settings changed since are listed after it as waiting for a restart.
std::string status_line(const StandaloneBrokerConfig& s, const StandaloneBrokerConfig* served, bool running,
                        const telemetry::TelemetrySnapshot& t, const lang::LangPack& lang) {
    // Refers to one of the two objects without copying, so the address test below can tell whether
    // there is anything to compare.
    const StandaloneBrokerConfig& shown = running && served ? *served : s;
    std::string line = fmt::format("{} (up {}) | MQTT: {} | WS: {} ({}) | TLS: {} ({}) | auth: {} | bridge: {}",
                                   running ? lang.status_running : lang.status_stopped, uptime(t.broker_uptime_secs),
                                   shown.mqtt_port, shown.websocket_enabled, shown.websocket_port, shown.tls.enabled,
                                   shown.tls.port, shown.require_auth, bridge_state(shown, running, t));
    if (&shown == &s) return line;
    const auto now = restart_fields(shown);
    const auto next = restart_fields(s);
    std::string waiting;
    for (std::size_t i = 0; i < next.size(); ++i) {
        // Compares the printed texts, so a new port counts even while its listener is off. With
        // the MQTT port changed from 1883 to 1884, the line ends in " | ждут перезапуска: MQTT:
        // 1884".
        if (next[i] == now[i]) continue;
        waiting += waiting.empty() ? " | ждут перезапуска: " : ", ";
        waiting += next[i];
    }
    return line + waiting;
}

std::string stats_line(const telemetry::TelemetrySnapshot& t, const lang::LangPack& lang) {
    return fmt::format("{}: {} (max {}, total {}) | rx/tx: {}/{} ({:.0f}/s, {:.0f}/s) | ↓{} ↑{}", lang.clients_label,
                       t.clients_now, t.clients_max, t.clients_total, t.msgs_in, t.msgs_out, t.in_per_sec,
                       t.out_per_sec, telemetry::format_bytes(t.bytes_in), telemetry::format_bytes(t.bytes_out));
}

ConsoleOutcome reset(StandaloneBrokerConfig& s, const lang::LangPack& lang) {
    StandaloneBrokerConfig fresh;
    // Accounts and language survive a reset, and must be moved out before `s` is overwritten.
    // Everything else returns to its default.
    fresh.users = std::move(s.users);
    fresh.language = std::move(s.language);
    s = std::move(fresh);
    ConsoleOutcome o = console_change(lang.status_defaults);
    o.action = ConsoleAction::Reset;
    return o;
}

ConsoleOutcome language(std::span<const std::string> args, const StandaloneBrokerConfig& s,
                        const CommandFiles& files) {
    if (args.empty()) {
        std::string codes;
        for (auto code : lang::LANG_CODES) {
            if (!codes.empty()) codes += ", ";
            codes += code;
        }
        return console_answer("language = " + s.language + " (встроенные: " + codes + ")");
    }
    // The pack read beforehand is used when there is one, and its error counts as the result too,
    // with no second attempt. Loading here serves callers whose `files` weren't prepared from this
    // line.
    auto pack = files.lang_pack ? *files.lang_pack : lang::load_lang_pack(args[0]);
    if (!pack) return console_error_outcome(std::move(pack.error()));
    ConsoleOutcome o = console_answer("OK: language = " + args[0]);
    // The settings are const here: the caller stores the language and installs the pack.
    o.new_lang = NewLang{args[0], std::move(*pack)};
    return o;
}

}  // namespace

std::span<const std::string_view> console_commands() { return kCommands; }

std::string masked_command_line(std::string_view line) {
    const auto words = split_words(line);
    // Stays at the word count when the line holds no secret, which the check below takes as "show
    // it unchanged".
    std::size_t secret = words.size();  // the first word of the secret
    if (words.size() > 1 && words[0] == "user" && (words[1] == "add" || words[1] == "passwd")) secret = 3;
    if (words.size() > 1 && words[0] == "set" && words[1] == "bridge_pass") secret = 2;
    // Also true when the secret hasn't been typed: "user add bob" has three words and is shown
    // whole.
    if (secret >= words.size()) return std::string(line);
    std::string shown;
    // Everything from the secret on is replaced by one marker, so a password with spaces leaves no
    // tail: "user passwd bob my pass" shows as "user passwd bob " and the marker.
    for (std::size_t i = 0; i < secret; ++i) shown += words[i] + " ";
    return shown + std::string(config::kRedactedSecret);
}

ConsoleOutcome execute_console_command(std::string_view line, StandaloneBrokerConfig& settings,
                                       const BrokerView& broker, const telemetry::TelemetrySnapshot& telemetry,
                                       const lang::LangPack& lang, std::size_t& selected_user, bool copy_key) {
    // Reads the files on the calling thread, with no way to stop an import's hashing; the other
    // overload lets a caller do that work earlier.
    return execute_console_command(line, settings, broker, telemetry, lang, selected_user, copy_key,
                                   read_command_files(line, settings.bridge.client_id));
}

ConsoleOutcome execute_console_command(std::string_view line, StandaloneBrokerConfig& settings,
                                       const BrokerView& broker, const telemetry::TelemetrySnapshot& telemetry,
                                       const lang::LangPack& lang, std::size_t& selected_user, bool copy_key,
                                       const CommandFiles& files) {
    const bool running = broker.running;
    const std::vector<std::string> words = split_words(line);
    // A blank line succeeds with no output. The return also guards `words[0]` below.
    if (words.empty()) return {};
    const std::string& cmd = words[0];
    // `cmd` and `args` point into `words`, which must stay unchanged until the command returns.
    const std::span<const std::string> args = std::span(words).subspan(1);

    if (cmd == "help" || cmd == "?") {
        ConsoleOutcome o;
        o.lines = lang.console_help_lines;
        return o;
    }
    if (cmd == "cls" || cmd == "clear") {
        ConsoleOutcome o;
        o.clear = true;
        return o;
    }
    if (cmd == "start") return action(ConsoleAction::Start);
    if (cmd == "stop") return action(ConsoleAction::Stop);
    if (cmd == "restart") return action(ConsoleAction::Restart);
    if (cmd == "save") return action(ConsoleAction::Save);
    if (cmd == "exit" || cmd == "quit") return action(ConsoleAction::Exit);
    if (cmd == "shutdown") return action(ConsoleAction::Shutdown);
    if (cmd == "reset") return reset(settings, lang);
    if (cmd == "status") return console_answer(status_line(settings, broker.served, running, telemetry, lang));
    if (cmd == "stats") return console_answer(stats_line(telemetry, lang));
    if (cmd == "config") {
        // The bridge password stays hidden here too.
        ConsoleOutcome o;
        o.lines = split_lines(settings.redacted().serialize_pretty());
        return o;
    }
    if (cmd == "lang") return language(args, settings, files);
    if (cmd == "get") return console_get(args, settings);
    if (cmd == "set") return console_set(args, settings);
    // Same as "user" without arguments; words typed after "users" are dropped.
    if (cmd == "users") return console_user(std::span<const std::string>(), settings, lang.console_no_users,
                                            selected_user, copy_key, files);
    if (cmd == "user") return console_user(args, settings, lang.console_no_users, selected_user, copy_key, files);
    return console_error_outcome(cmd + ": " + lang.console_unknown_cmd);
}

}  // namespace vantrel::console_cmd
