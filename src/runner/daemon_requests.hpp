#pragma once
// What the daemon does with the requests its control thread receives
// (control/ctl_server.hpp), on its state.
//
//   std::thread(control::serve_control, token, std::move(listener), daemon_requests(shared), limits, accept);
//
// Answers (see handle_request): Ping -> Pong; GetState -> State; Start ->
// "started"; Stop -> "stopping"; Restart -> "restarted"; Save -> "saved: PATH";
// Shutdown -> "shutting down"; SetSettings -> "settings updated"; Exec -> the
// console's reply, with one line for the action it asked for. A stop, restart
// or shutdown whose broker could not write its retained snapshot fails with the
// text of daemon_state.hpp (Err, or an Exec "Ошибка: " line); a Shutdown, after
// which the daemon ends all the same, answers "shutting down: {that text}".
// One whose snapshot is still being written when the answer is due says so
// after the word: "stopping: {note}" (Ok, or the Exec line "OK: stopping: {note}").
//
// What a request does without the state (reading the files it names, hashing
// the passwords of an import on every core) runs before the state's lock is
// taken, so that the daemon answers other requests while an import hashes. A
// request that gets the lock after its stop was requested (the daemon is
// stopping its broker) is not carried out.
//
// Neither the bridge password nor an account's plain password (one the settings
// keep unhashed) leaves the daemon: State carries "********" in their place,
// and a SetSettings that brings "********" back keeps the password held (for an
// account: the one of the same name, else none).

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "console_cmd/command_files.hpp"
#include "control/ctl_protocol.hpp"
#include "control/ctl_server.hpp"
#include "runner/daemon_state.hpp"

namespace vantrel::runner {

// The files a request names (the pack of a new language, the file of a console
// line: console_cmd/command_files.hpp), read and prepared without the state.
console_cmd::CommandFiles read_request_files(const control::CtlRequest& request, std::string_view bridge_client_id,
                                             std::stop_token stop = {});

// Carries out one request with the files read for it; the caller holds the
// state's lock.
control::CtlResponse handle_request(DaemonState& state, const control::CtlRequest& request,
                                    const console_cmd::CommandFiles& files);
// The same, reading the files itself.
control::CtlResponse handle_request(DaemonState& state, const control::CtlRequest& request);

// One request from a request thread: its files read, then carried out under
// the state's lock. None when `stop` was requested once the lock was held.
std::optional<control::CtlResponse> carry_out(SharedDaemonState& shared, const control::CtlRequest& request,
                                              std::stop_token stop);

// carry_out on `shared`, for serve_control.
control::CarryOut daemon_requests(std::shared_ptr<SharedDaemonState> shared);

}  // namespace vantrel::runner
