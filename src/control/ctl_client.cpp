#include "control/ctl_client.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "broker/config/json_text.hpp"
#include "broker/config/utf8.hpp"
#include "config/text.hpp"
#include "config/user_name.hpp"
#include "console_cmd/command_files.hpp"
#include "control/loopback.hpp"
#include "control/token_file.hpp"

namespace vantrel::control {
namespace {

using namespace std::chrono_literals;

// The failure of commands read from standard input, naming their lines
// (counted from 1, empty ones included).
std::string failed_lines_text(const std::vector<std::size_t>& lines) {
    std::string text = lines.size() == 1 ? "Команда завершилась с ошибкой, строка ввода: "
                                         : "Команды завершились с ошибкой, строки ввода: ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(lines[i]);
    }
    return text;
}

// Responses carry the settings with every account; far above any real one.
constexpr std::size_t kResponseCap = 64u << 20;

std::string json_reply(const response::Exec& e) {
    std::string out = "{\"lines\":[";
    for (std::size_t i = 0; i < e.lines.size(); ++i) {
        if (i != 0) out += ',';
        quenlo::broker::config::append_json_string(out, e.lines[i]);
    }
    out += e.ok ? "],\"ok\":true}" : "],\"ok\":false}";
    return out;
}

// A daemon's text for the operator's terminal: line breaks and tabs as they
// are (a bind error spans lines), every other control character escaped, so
// that nothing a reply quotes can drive the terminal. Both are single bytes
// that never occur inside a UTF-8 sequence, so cutting there splits no
// character.
std::string for_terminal(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find_first_of("\n\t", at), text.size());
        out += config::printable(text.substr(at, end - at));
        if (end < text.size()) out += text[end];
        at = end + 1;
    }
    return out;
}

// How long the reply to `request` may take to come. An import's hashing grows
// with its file (a thousand accounts take seconds on every core), so its reply
// is waited for as long as the daemon keeps the connection; every other
// request is carried out in bounded time, and 3 s without a byte means the
// daemon does not answer. ctl pings the daemon before anything else, so the
// unbounded wait is only ever spent on a daemon that answers.
std::optional<std::chrono::milliseconds> reply_wait(const CtlRequest& request) {
    const auto* exec = std::get_if<request::Exec>(&request);
    if (exec != nullptr && console_cmd::imports_users(exec->line)) return std::nullopt;
    return 3000ms;
}

// Why a request got no response: no daemon took the connection, or one took
// it and gave no answer (none in time, or the connection closed).
struct RequestFailure {
    bool connected = false;
    bool answered = false;
    std::string text;
};

std::expected<CtlResponse, RequestFailure> send_request(const std::filesystem::path& token_path,
                                                        const CtlRequest& request) {
    const std::string token = read_token_file(token_path);
    const std::uint16_t port = control_port();
    auto conn = connect_loopback(port);
    if (!conn)
        return std::unexpected(RequestFailure{false, false, "Не удалось подключиться к демону (" + control_address(port) +
                                                                "): " + conn.error().message()});
    set_io_timeouts(*conn, 3000ms);
    set_receive_timeout(*conn, reply_wait(request));
    if (auto sent = write_all(*conn, encode_request(token, request)); !sent)
        return std::unexpected(RequestFailure{true, false, "Ошибка записи в канал управления: " + sent.error()});
    auto line = read_line(*conn, kResponseCap, std::nullopt);
    if (!line)
        return std::unexpected(RequestFailure{true, false, "Ошибка чтения ответа демона: " + line.error().text()});
    auto response = decode_response(*line);
    if (!response)
        return std::unexpected(
            RequestFailure{true, !config::trim(*line).empty(), "Ошибка разбора ответа демона: " + response.error()});
    return std::move(*response);
}

}  // namespace

std::expected<CtlResponse, std::string> ctl_request(const std::filesystem::path& token_path,
                                                    const CtlRequest& request) {
    auto response = send_request(token_path, request);
    if (!response) return std::unexpected(std::move(response.error().text));
    return std::move(*response);
}

std::expected<bool, std::string> ctl_exec(const std::filesystem::path& token_path, bool json, std::string_view line,
                                          std::ostream& out) {
    auto response = ctl_request(token_path, request::Exec{std::string(line)});
    if (!response) return std::unexpected(std::move(response.error()));
    // What comes back may quote names and files as typed: control characters
    // are shown escaped, never handed to the operator's terminal.
    if (auto* err = std::get_if<response::Err>(&*response)) return std::unexpected(for_terminal(err->text));
    auto* exec = std::get_if<response::Exec>(&*response);
    if (exec == nullptr) return std::unexpected(std::string("Неожиданный ответ демона"));
    if (json) {
        out << json_reply(*exec) << '\n';
    } else {
        for (const auto& l : exec->lines) out << for_terminal(l) << '\n';
    }
    out.flush();
    return exec->ok;
}

std::expected<void, std::string> run_ctl(const std::filesystem::path& token_path, bool json,
                                         std::span<const std::string> words, std::istream& in, std::ostream& out) {
    auto pong = send_request(token_path, request::Ping{});
    if (!pong && pong.error().connected && !pong.error().answered)
        return std::unexpected("Фоновый демон Vantrel не отвечает (" + control_address(control_port()) +
                               "): " + pong.error().text);
    if (!pong || !std::holds_alternative<response::Pong>(*pong))
        return std::unexpected("Фоновый демон Vantrel не найден (проверены " + token_path.string() +
                               " и /run/vantrel/vantrel.sock)");

    if (words.empty() || (words.size() == 1 && words[0] == "-")) {
        // Every line runs whatever the ones before gave; a script still learns
        // from the exit code that one of them failed, and which.
        std::vector<std::size_t> failed;
        const auto outcome = [&failed]() -> std::expected<void, std::string> {
            if (failed.empty()) return {};
            return std::unexpected(failed_lines_text(failed));
        };
        std::string raw;
        std::size_t number = 0;
        while (std::getline(in, raw)) {
            ++number;
            if (!quenlo::broker::config::is_valid_utf8(raw))
                return std::unexpected(std::string("stream did not contain valid UTF-8"));
            if (raw.ends_with('\r')) raw.pop_back();
            const std::string_view line = config::trim(raw);
            if (line.empty()) continue;
            auto ok = ctl_exec(token_path, json, line, out);
            if (!ok) return std::unexpected(std::move(ok.error()));
            if (!*ok) failed.push_back(number);
            if (line == "shutdown" || line == "exit" || line == "quit") return outcome();
        }
        if (in.bad()) return std::unexpected(std::string("Ошибка чтения стандартного ввода"));
        return outcome();
    }

    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += w;
    }
    auto ok = ctl_exec(token_path, json, line, out);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) return std::unexpected(std::string("Команда завершилась с ошибкой"));
    return {};
}

}  // namespace vantrel::control
