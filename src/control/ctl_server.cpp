#include "control/ctl_server.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "config/settings_file.hpp"
#include "config/text.hpp"
#include "console_cmd/execute.hpp"
#include "console_cmd/user_commands.hpp"
#include "lang/lang_select.hpp"
#include "log/log.hpp"
#include "runtime/retry_pause.hpp"

namespace vantrel::control {
namespace {

constexpr const char* kTarget = "vantrel::control";

using runner::DaemonState;

bool same_token(std::string_view got, std::string_view want) {
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The running broker's counters, or null; the sample for this request.
telemetry::TelemetrySnapshot sample(DaemonState& state) {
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
    if (g.known_settings_rev != state.settings_rev) out.settings = state.settings.redacted();
    out.settings_rev = state.settings_rev;
    out.running = state.broker->running();
    out.last_error = state.last_error->get();
    return out;
}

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
        const auto held = std::ranges::find_if(state.settings.users, [&user](const config::BrokerUser& u) {
            return u.username == user.username && config::keeps_plain_password(u);
        });
        user.password = held != state.settings.users.end() ? held->password : std::string();
    }
    state.settings = std::move(next);
    ++state.settings_rev;
}

std::string save_path(const DaemonState& state) { return state.config_path.string(); }

response::Exec console(DaemonState& state, const std::string& line, const console_cmd::CommandFiles& files) {
    const auto telemetry = sample(state);
    const bool running = state.broker->running();
    std::size_t selected_user = 0;
    auto outcome = console_cmd::execute_console_command(line, state.settings, running, telemetry, state.lang,
                                                        selected_user, false, files);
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
            if (auto ok = runner::controller_start(state)) {
                outcome.lines.push_back("OK: started");
            } else {
                failure = ok.error();
            }
            break;
        case ConsoleAction::Stop:
            runner::controller_stop(state);
            outcome.lines.push_back("OK: stopping");
            break;
        case ConsoleAction::Restart:
            state.broker->stop_and_wait();
            if (auto ok = runner::controller_start(state)) {
                outcome.lines.push_back("OK: restarted");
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
            state.shutdown.trigger();
            outcome.lines.push_back("OK: shutting down");
            break;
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

console_cmd::CommandFiles read_request_files(const CtlRequest& request) {
    if (const auto* exec = std::get_if<request::Exec>(&request)) return console_cmd::read_command_files(exec->line);
    if (const auto* set = std::get_if<request::SetSettings>(&request))
        return {.lang_pack = lang::load_lang_pack(set->settings.language)};
    return {};
}

CtlResponse handle_request(DaemonState& state, const CtlRequest& req) {
    return handle_request(state, req, read_request_files(req));
}

CtlResponse handle_request(DaemonState& state, const CtlRequest& req, const console_cmd::CommandFiles& files) {
    return std::visit(
        [&state, &files]<class T>(const T& r) -> CtlResponse {
            if constexpr (std::is_same_v<T, request::Ping>) {
                return response::Pong{};
            } else if constexpr (std::is_same_v<T, request::GetState>) {
                return state_report(state, r);
            } else if constexpr (std::is_same_v<T, request::Start>) {
                if (auto ok = runner::controller_start(state); !ok) return response::Err{ok.error()};
                return response::Ok{"started"};
            } else if constexpr (std::is_same_v<T, request::Stop>) {
                runner::controller_stop(state);
                return response::Ok{"stopping"};
            } else if constexpr (std::is_same_v<T, request::Restart>) {
                state.broker->stop_and_wait();
                if (auto ok = runner::controller_start(state); !ok) return response::Err{ok.error()};
                return response::Ok{"restarted"};
            } else if constexpr (std::is_same_v<T, request::Save>) {
                if (auto ok = config::save_config(state.config_path, state.settings); !ok)
                    return response::Err{ok.error()};
                return response::Ok{"saved: " + save_path(state)};
            } else if constexpr (std::is_same_v<T, request::Shutdown>) {
                state.shutdown.trigger();
                return response::Ok{"shutting down"};
            } else if constexpr (std::is_same_v<T, request::SetSettings>) {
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

void serve_connection(Socket connection, const std::string& token, runner::SharedDaemonState& shared,
                      const RequestLimits& limits) {
    // A client that stops reading must not hold the channel either.
    set_io_timeouts(connection, limits.time_limit);
    auto line = read_line(connection, limits.line_cap, std::chrono::steady_clock::now() + limits.time_limit);
    if (!line) {
        QLOG_DEBUG(kTarget, "Control connection closed without a request", {{"reason", line.error().text()}});
        return;
    }
    if (config::trim(*line).empty()) return;

    CtlResponse response;
    if (auto decoded = decode_request(*line); !decoded) {
        response = response::Err{"bad request: " + decoded.error()};
    } else if (!same_token(decoded->token, token)) {
        QLOG_WARN(kTarget, "Control request with a wrong token refused");
        response = response::Err{"invalid control token"};
    } else {
        const console_cmd::CommandFiles files = read_request_files(decoded->request);
        std::lock_guard lock(shared.mutex);
        response = handle_request(shared.state, decoded->request, files);
    }
    (void)write_all(connection, encode_response(response));
}

void serve_control(std::string token, Socket listener, std::shared_ptr<runner::SharedDaemonState> shared,
                   RequestLimits limits, AcceptConnection accept) {
    quenlo::runtime::RetryPause pause;
    while (true) {
        auto connection = accept(listener);
        if (connection) {
            pause.reset();
            serve_connection(std::move(*connection), token, *shared, limits);
            continue;
        }
        if (listener_gone(connection.error())) {
            QLOG_DEBUG(kTarget, "Control channel closed", {{"error", connection.error().message()}});
            return;
        }
        // Out of descriptors or memory: the connection waits in the backlog
        // until the pressure is gone. The pause cannot wait on the listener,
        // which stays readable while that connection waits.
        const auto wait = pause.next();
        // strerror, not the error category: nothing here may need a descriptor.
        QLOG_WARN(kTarget, "Control channel could not accept a connection, trying again",
                  {{"error", std::strerror(connection.error().value())}, {"retry_in_ms", std::to_string(wait.count())}});
        std::this_thread::sleep_for(wait);
    }
}

}  // namespace vantrel::control
