/*
 * Turns each control request into a response against one shared DaemonState. The slow part is
 * split from the state work: carry_out copies the bridge identifier under the mutex, reads any
 * files with the mutex free, then locks again and hands the result to handle_request. SetSettings
 * and console lines that change settings raise settings_rev, which GetState compares with the
 * client's number to decide whether to send the settings again. handle_request and the helpers it
 * calls here take no lock, so where the state is shared the caller must already hold it.
 */
#include "runner/daemon_requests.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "config/settings_file.hpp"
#include "config/text.hpp"
#include "console_cmd/execute.hpp"
#include "console_cmd/user_commands.hpp"
#include "lang/lang_select.hpp"

namespace vantrel::runner {
namespace {

namespace request = control::request;
namespace response = control::response;
using control::CtlRequest;
using control::CtlResponse;

// The running broker's counters, or null; the sample for this request.
telemetry::TelemetrySnapshot sample(DaemonState& state) {
    // Shared ownership keeps the counters alive until sampling is done; with the broker stopped,
    // the pointer stays null.
    std::shared_ptr<const quenlo::broker::stats::BrokerStats> stats;
    if (state.broker->running()) stats = state.broker->stats();
    return telemetry::sample_telemetry(*state.telemetry, stats.get());
}

response::State state_report(DaemonState& state, const request::GetState& g) {
    response::State out;
    out.telemetry = sample(state);
    auto logs = state.log_ring->since(g.since_log_seq);
    out.new_logs = std::move(logs.lines);
    out.total_logs = logs.total;
    // The test is for a different revision, not an older one, so a client holding a higher number
    // also gets the settings. With settings_rev at 5, a poll that knows 4 or 9 receives them and
    // one that knows 5 does not.
    if (g.known_settings_rev != state.settings_rev) out.settings = state.settings.redacted();
    out.settings_rev = state.settings_rev;
    out.running = state.broker->running();
    out.last_error = state.last_error->get();
    if (out.running && state.broker_settings) {
        // What the broker listens on, for the interface's status and Info tab.
        // The accounts stay out (the settings above carry them), and are not
        // copied on the way: a poll comes every second.
        auto users = std::exchange(state.broker_settings->users, {});
        out.served = state.broker_settings->redacted();
        // The accounts must go back before returning, because later requests read the same
        // broker_settings, as console() does for its broker view.
        state.broker_settings->users = std::move(users);
    }
    return out;
}

// Takes its own copy of the new settings, so masks can be filled in from the old ones before those
// are overwritten. Every comparison with state.settings has to come before the final move.
void replace_settings(DaemonState& state, config::StandaloneBrokerConfig next, const console_cmd::CommandFiles& files) {
    if (next.language != state.settings.language) {
        // A pack that does not load keeps the old one; the settings are taken all the same.
        auto pack = files.lang_pack ? *files.lang_pack : lang::load_lang_pack(next.language);
        if (pack) state.lang = std::move(*pack);
    }
    // The client only ever saw the masks: they mean "unchanged".
    if (next.bridge.password == config::kRedactedSecret) next.bridge.password = state.settings.bridge.password;
    for (auto& user : next.users) {
        if (user.password != config::kRedactedSecret) continue;
        // Accounts are matched by name, and just those held with a plain password count. A masked
        // account with no such match, for example a renamed one, ends up with an empty password
        // rather than the mask text.
        const auto held = std::ranges::find_if(state.settings.users, [&user](const config::BrokerUser& u) {
            return u.username == user.username && config::keeps_plain_password(u);
        });
        user.password = held != state.settings.users.end() ? held->password : std::string();
    }
    state.settings = std::move(next);
    // Makes the next GetState from a client with the former revision carry the new settings.
    ++state.settings_rev;
}

std::string save_path(const DaemonState& state) { return state.config_path.string(); }

// "stopping", or "stopping: {note}" when the outcome adds one.
std::string with_note(std::string_view word, const std::string& note) {
    std::string text(word);
    if (!note.empty()) text += ": " + note;
    return text;
}

// Runs the line first, then carries out the action it asks for. A failed action still gives an
// Exec response, with ok set to false and the error as its last line, so the command's own output
// is kept.
response::Exec console(DaemonState& state, const std::string& line, const console_cmd::CommandFiles& files) {
    // Sampled before the action below, so the output of a line that starts the broker still
    // describes it as stopped.
    const auto telemetry = sample(state);
    const bool running = state.broker->running();
    // Lives for this one request: a user selected by one line is not remembered for the next.
    std::size_t selected_user = 0;
    const console_cmd::BrokerView broker{running, state.broker_settings ? &*state.broker_settings : nullptr};
    auto outcome = console_cmd::execute_console_command(line, state.settings, broker, telemetry, state.lang,
                                                        selected_user, false, files);
    // This step and the language change below can both count, moving the revision from 7 to 9;
    // that is harmless, as clients are compared for inequality.
    if (outcome.settings_changed) ++state.settings_rev;
    if (outcome.new_lang) {
        state.lang = std::move(outcome.new_lang->pack);
        state.settings.language = std::move(outcome.new_lang->argument);
        ++state.settings_rev;
    }

    std::optional<std::string> failure;
    using console_cmd::ConsoleAction;
    switch (outcome.action) {
        case ConsoleAction::Start:
            if (auto ok = controller_start(state)) {
                outcome.lines.push_back("OK: started");
            } else {
                failure = ok.error();
            }
            break;
        case ConsoleAction::Stop:
            if (auto ok = controller_stop(state)) {
                // The note comes from controller_stop; when it is empty the line is just "OK:
                // stopping".
                outcome.lines.push_back("OK: " + with_note("stopping", *ok));
            } else {
                failure = ok.error();
            }
            break;
        case ConsoleAction::Restart:
            if (auto ok = controller_restart(state)) {
                outcome.lines.push_back("OK: " + with_note("restarted", *ok));
            } else {
                failure = ok.error();
            }
            break;
        case ConsoleAction::Save:
            if (auto ok = config::save_config(state.config_path, state.settings)) {
                outcome.lines.push_back("OK: saved " + save_path(state));
            } else {
                failure = ok.error();
            }
            break;
        case ConsoleAction::Exit:
        case ConsoleAction::Shutdown:
            // An error here marks the outcome as failed, whereas the Shutdown request reports it
            // inside an Ok.
            if (auto ok = controller_shutdown(state)) {
                outcome.lines.push_back("OK: " + with_note("shutting down", *ok));
            } else {
                failure = ok.error();
            }
            break;
        // These call no controller function; the reply is what the command itself produced.
        case ConsoleAction::Reset:
        case ConsoleAction::None: break;
    }
    if (failure) {
        outcome.lines.push_back("Ошибка: " + *failure);
        outcome.ok = false;
    }
    return response::Exec{outcome.ok, std::move(outcome.lines)};
}

}  // namespace

// Takes no DaemonState, just the request and a copied identifier, which is what lets carry_out
// call it without the mutex. Requests other than Exec and SetSettings get an empty result.
console_cmd::CommandFiles read_request_files(const CtlRequest& request, std::string_view bridge_client_id,
                                             std::stop_token stop) {
    if (const auto* exec = std::get_if<request::Exec>(&request))
        return console_cmd::read_command_files(exec->line, bridge_client_id, std::move(stop));
    // Loaded even when the language is the current one, since the state is not visible here;
    // replace_settings then ignores it.
    if (const auto* set = std::get_if<request::SetSettings>(&request))
        return {.lang_pack = lang::load_lang_pack(set->settings.language)};
    return {};
}

// Reads the files and handles the request in one call, so any lock the caller holds stays held
// during the reading.
CtlResponse handle_request(DaemonState& state, const CtlRequest& req) {
    return handle_request(state, req, read_request_files(req, state.settings.bridge.client_id));
}

// The branch is picked at compile time for each request type. The last one takes whatever was not
// named before it and uses r.line, so a new request type without that field fails to compile until
// it has its own branch.
CtlResponse handle_request(DaemonState& state, const CtlRequest& req, const console_cmd::CommandFiles& files) {
    return std::visit(
        [&state, &files]<class T>(const T& r) -> CtlResponse {
            if constexpr (std::is_same_v<T, request::Ping>) {
                return response::Pong{};
            } else if constexpr (std::is_same_v<T, request::GetState>) {
                return state_report(state, r);
            } else if constexpr (std::is_same_v<T, request::Start>) {
                if (auto ok = controller_start(state); !ok) return response::Err{ok.error()};
                return response::Ok{"started"};
            } else if constexpr (std::is_same_v<T, request::Stop>) {
                auto ok = controller_stop(state);
                if (!ok) return response::Err{ok.error()};
                return response::Ok{with_note("stopping", *ok)};
            } else if constexpr (std::is_same_v<T, request::Restart>) {
                auto ok = controller_restart(state);
                if (!ok) return response::Err{ok.error()};
                return response::Ok{with_note("restarted", *ok)};
            } else if constexpr (std::is_same_v<T, request::Save>) {
                if (auto ok = config::save_config(state.config_path, state.settings); !ok)
                    return response::Err{ok.error()};
                return response::Ok{"saved: " + save_path(state)};
            } else if constexpr (std::is_same_v<T, request::Shutdown>) {
                // The daemon ends either way: Ok, with what was lost after the word.
                auto ok = controller_shutdown(state);
                return response::Ok{with_note("shutting down", ok ? *ok : ok.error())};
            } else if constexpr (std::is_same_v<T, request::SetSettings>) {
                // Checked before anything is replaced: a refusal leaves settings, language and
                // revision as they were.
                if (auto refused = console_cmd::refused_new_accounts(state.settings.users, r.settings))
                    return response::Err{std::move(*refused)};
                replace_settings(state, r.settings, files);
                return response::Ok{"settings updated"};
            } else {
                return console(state, r.line, files);
            }
        },
        req);
}

// Gives nullopt when a stop was requested before the state work began; the request has then
// changed nothing in the state.
std::optional<CtlResponse> carry_out(SharedDaemonState& shared, const CtlRequest& request, std::stop_token stop) {
    // The bridge identifier a moment ago: an imported account may not take it
    // (should it change meanwhile, the start's check still refuses the account).
    std::string bridge_client_id;
    {
        // Held just long enough for the copy, so file reading does not keep other requests
        // waiting.
        std::lock_guard lock(shared.mutex);
        bridge_client_id = shared.state.settings.bridge.client_id;
    }
    const console_cmd::CommandFiles files = read_request_files(request, bridge_client_id, stop);
    std::lock_guard lock(shared.mutex);
    // Tested after the lock is taken, because the stop may arrive during the reading or while
    // waiting for the mutex. Past this point the request is carried through without another check
    // here.
    if (stop.stop_requested()) return std::nullopt;
    return handle_request(shared.state, request, files);
}

// The returned callable shares ownership of the state, which therefore lives at least as long as
// the callable or any copy of it.
control::CarryOut daemon_requests(std::shared_ptr<SharedDaemonState> shared) {
    return [shared = std::move(shared)](const CtlRequest& request, std::stop_token stop) {
        return carry_out(*shared, request, std::move(stop));
    };
}

}  // namespace vantrel::runner
