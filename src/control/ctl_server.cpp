#include "control/ctl_server.hpp"

#include <openssl/crypto.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/settings_file.hpp"
#include "config/text.hpp"
#include "console_cmd/execute.hpp"
#include "console_cmd/user_commands.hpp"
#include "control/log_target.hpp"
#include "control/pending_lines.hpp"
#include "lang/lang_select.hpp"
#include "log/log.hpp"
#include "runtime/retry_pause.hpp"

namespace vantrel::control {
namespace {

// The time a response may take to leave: the client's own limit.
constexpr std::chrono::milliseconds kWriteLimit{3000};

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

console_cmd::CommandFiles read_request_files(const CtlRequest& request, std::string_view bridge_client_id,
                                             std::stop_token stop) {
    if (const auto* exec = std::get_if<request::Exec>(&request))
        return console_cmd::read_command_files(exec->line, bridge_client_id, std::move(stop));
    if (const auto* set = std::get_if<request::SetSettings>(&request))
        return {.lang_pack = lang::load_lang_pack(set->settings.language)};
    return {};
}

CtlResponse handle_request(DaemonState& state, const CtlRequest& req) {
    return handle_request(state, req, read_request_files(req, state.settings.bridge.client_id));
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

void serve_request(Socket connection, const std::string& line, const std::string& token,
                   runner::SharedDaemonState& shared, std::stop_token stop) {
    // A client that stops reading must not hold a request thread either.
    set_io_timeouts(connection, kWriteLimit);
    CtlResponse response;
    if (auto decoded = decode_request(line); !decoded) {
        response = response::Err{"bad request: " + decoded.error()};
    } else if (!same_token(decoded->token, token)) {
        QLOG_WARN(kControlTarget, "Control request with a wrong token refused");
        response = response::Err{"invalid control token"};
    } else {
        // The bridge identifier a moment ago: an imported account may not take
        // it (should it change meanwhile, the start's check still refuses the
        // account).
        std::string bridge_client_id;
        {
            std::lock_guard lock(shared.mutex);
            bridge_client_id = shared.state.settings.bridge.client_id;
        }
        const console_cmd::CommandFiles files = read_request_files(decoded->request, bridge_client_id, stop);
        std::lock_guard lock(shared.mutex);
        if (stop.stop_requested()) return;
        response = handle_request(shared.state, decoded->request, files);
    }
    (void)write_all(connection, encode_response(response));
}

namespace {

// The request threads and the lines waiting for one of them.
class RequestThreads {
public:
    RequestThreads(std::size_t count, const std::string& token, runner::SharedDaemonState& shared) {
        for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i)
            threads_.emplace_back([this, &token, &shared](std::stop_token stop) { run(stop, token, shared); });
    }
    // Requests stop (an import gives up), drops what waits and joins.
    ~RequestThreads() {
        for (auto& t : threads_) t.request_stop();
        {
            std::lock_guard lock(mutex_);
            queue_.clear();
        }
        ready_.notify_all();
    }
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    void post(RequestLine line) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(line));
        }
        ready_.notify_one();
    }

private:
    void run(std::stop_token stop, const std::string& token, runner::SharedDaemonState& shared) {
        while (true) {
            RequestLine next;
            {
                std::unique_lock lock(mutex_);
                if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            serve_request(std::move(next.connection), next.line, token, shared, stop);
        }
    }

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<RequestLine> queue_;
    std::vector<std::jthread> threads_;  // last: joined before the queue goes
};

int poll_timeout(std::optional<std::chrono::steady_clock::time_point> until) {
    if (!until) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

void serve_control(std::string token, Socket listener, std::shared_ptr<runner::SharedDaemonState> shared,
                   RequestLimits limits, AcceptConnection accept) {
    RequestThreads requests(limits.request_threads, token, *shared);
    PendingLines pending(limits.time_limit, limits.line_cap, limits.max_pending);
    quenlo::runtime::RetryPause pause;
    // After a failed accept the listener is left alone until then: it stays
    // readable while the connection waits in the backlog.
    std::optional<std::chrono::steady_clock::time_point> accept_again;
    std::vector<pollfd> fds;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (accept_again && *accept_again <= now) accept_again.reset();
        fds.clear();
        fds.push_back({accept_again ? -1 : listener.fd(), POLLIN, 0});  // a negative descriptor is skipped
        pending.watch(fds);
        auto until = pending.next_deadline();
        if (accept_again && (!until || *accept_again < *until)) until = accept_again;
        if (::poll(fds.data(), fds.size(), poll_timeout(until)) < 0 && errno != EINTR) {
            QLOG_WARN(kControlTarget, "Control channel could not wait for its connections", {{"error", std::strerror(errno)}});
            return;
        }

        for (auto& line : pending.collect(fds, 1)) requests.post(std::move(line));
        if (fds[0].revents == 0) continue;
        auto connection = accept(listener);
        if (connection) {
            pause.reset();
            pending.add(std::move(*connection));
            continue;
        }
        if (listener_gone(connection.error())) {
            QLOG_DEBUG(kControlTarget, "Control channel closed", {{"error", connection.error().message()}});
            return;
        }
        // Out of descriptors or memory: the connection waits in the backlog
        // until the pressure is gone.
        const auto wait = pause.next();
        // strerror, not the error category: nothing here may need a descriptor.
        QLOG_WARN(kControlTarget, "Control channel could not accept a connection, trying again",
                  {{"error", std::strerror(connection.error().value())}, {"retry_in_ms", std::to_string(wait.count())}});
        accept_again = std::chrono::steady_clock::now() + wait;
    }
}

}  // namespace vantrel::control
