#pragma once
// The client side of the control channel: one request, one response, one
// connection; and the `vantrel ctl` command built on it.
//
//   auto r = ctl_request(token_path, request::Ping{});     // CtlResponse or an error text
//   ctl_exec(token_path, /*json=*/false, "status", std::cout);
//   vantrel ctl --socket D/v.ctl user add bob pw           // run_ctl with the words
//   printf 'status\nshutdown\n' | vantrel ctl -            // one command a line
//
// A missing or unreadable token file is no client error: the request goes out
// with an empty token and the daemon's "invalid control token" comes back as a
// normal response. Receives and sends each wait at most 3 s, but for the reply
// to a `user import`, which comes when the import is done however long it
// takes; the connect has no limit of its own (it is local and is refused at
// once when nobody listens).
//
// Error texts:
//   "Не удалось подключиться к демону (127.0.0.1:19883): {system error}"
//   "Ошибка записи в канал управления: {error}"
//   "Ошибка чтения ответа демона: {error}"
//   "Ошибка разбора ответа демона: {decoding message}"
//   "Неожиданный ответ демона"   (ctl_exec: a response other than Exec or Err)
//   run_ctl, when its first request (Ping) fails:
//     "Фоновый демон Vantrel не отвечает (127.0.0.1:19883): {ctl_request's error}"
//         something took the connection but gave no answer (none within 3 s,
//         or the connection closed without one);
//     "Фоновый демон Vantrel не найден (проверены {token file} и /run/vantrel/vantrel.sock)"
//         nothing listens, the token is refused, or the answer is not Pong.
//
// Thread safety: no shared state; any thread may call.

#include <expected>
#include <filesystem>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "control/ctl_protocol.hpp"

namespace vantrel::control {

std::expected<CtlResponse, std::string> ctl_request(const std::filesystem::path& token_path,
                                                    const CtlRequest& request);

// Runs one console line in the daemon and prints the reply on `out`: the lines
// with control characters other than line breaks and tabs written as \xNN, or
// with `json` one object {"lines":[...],"ok":true}. Returns the command's
// success flag; a daemon Err comes back as the error with its text, escaped
// the same way.
std::expected<bool, std::string> ctl_exec(const std::filesystem::path& token_path, bool json, std::string_view line,
                                          std::ostream& out);

// The ctl mode: checks that a daemon answers, then sends the words joined into
// one line, or (no words, or the single word "-") one line of `in` at a time,
// stopping after "shutdown", "exit" or "quit". A single command that fails
// gives "Команда завершилась с ошибкой". Commands read from `in` all run, and
// when any of them failed the run ends with "Команда завершилась с ошибкой,
// строка ввода: 2" or "Команды завершились с ошибкой, строки ввода: 2, 5".
std::expected<void, std::string> run_ctl(const std::filesystem::path& token_path, bool json,
                                         std::span<const std::string> words, std::istream& in, std::ostream& out);

}  // namespace vantrel::control
