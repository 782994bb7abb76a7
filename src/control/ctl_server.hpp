#pragma once
// The daemon's control thread: accepts control connections, reads the request
// line of each, checks the token, carries the request out on the daemon's
// state under its lock and writes one response line back.
//
//   std::thread(serve_control, token, std::move(listener), shared_state, RequestLimits{}, accept_connection);
//
// The connections are read side by side (pending_lines.hpp): each gets 500 ms
// to deliver its line, which may hold at most 1 MiB; a client that is slow,
// silent or sends too much is closed without an answer, and holds nobody up
// meanwhile. Complete requests are carried out by a few request threads, one
// request each at a time; what a request does without the state (reading the
// files it names, hashing the passwords of an import on every core) runs
// before the lock is taken, so that the daemon answers other requests while an
// import hashes. A wrong token is refused after a comparison that takes the
// same time wherever the tokens differ, and nothing is carried out. Bad
// requests and wrong tokens never take the state's lock.
//
// When the listener is shut down the loop ends: requests still waiting are
// dropped, an import still hashing gives up, and a request that gets the lock
// after that is not carried out (the daemon is stopping its broker); the
// request threads are joined before serve_control returns.
//
// Answers (see handle_request): Ping -> Pong; GetState -> State; Start ->
// "started"; Stop -> "stopping"; Restart -> "restarted"; Save -> "saved: PATH";
// Shutdown -> "shutting down"; SetSettings -> "settings updated"; Exec -> the
// console's reply, with one line for the action it asked for.
//
// Neither the bridge password nor an account's plain password (one the settings
// keep unhashed) leaves the daemon: State carries "********" in their place,
// and a SetSettings that brings "********" back keeps the password held (for an
// account: the one of the same name, else none).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "console_cmd/command_files.hpp"
#include "control/ctl_protocol.hpp"
#include "control/loopback.hpp"
#include "runner/daemon_state.hpp"

namespace vantrel::control {

// How long and how large one request line may be, how many connections may
// wait for theirs, and how many requests are carried out side by side.
struct RequestLimits {
    std::chrono::milliseconds time_limit{500};
    std::size_t line_cap = 1u << 20;
    std::size_t max_pending = 32;
    std::size_t request_threads = 4;
};

// The files a request names (the pack of a new language, the file of a console
// line: console_cmd/command_files.hpp), read and prepared without the state.
console_cmd::CommandFiles read_request_files(const CtlRequest& request, std::string_view bridge_client_id,
                                             std::stop_token stop = {});

// Carries out one request with the files read for it; the caller holds the
// state's lock.
CtlResponse handle_request(runner::DaemonState& state, const CtlRequest& request,
                           const console_cmd::CommandFiles& files);
// The same, reading the files itself.
CtlResponse handle_request(runner::DaemonState& state, const CtlRequest& request);

// One request line read from `connection`, from decoding it to writing the
// answer. With `stop` requested once the lock is held, nothing is carried out
// and the connection is closed without an answer.
void serve_request(Socket connection, const std::string& line, const std::string& token,
                   runner::SharedDaemonState& shared, std::stop_token stop = {});

// Runs until the listener is shut down, then closes it. Any other accept
// failure (out of descriptors: EMFILE, ENFILE, ENOBUFS) is logged at WARN and
// tried again after a pause of 100 ms doubling up to 1 s, reset by the next
// connection.
// `accept`: accept_connection, or a test's stand-in that fails on purpose.
using AcceptConnection = std::function<std::expected<Socket, std::error_code>(const Socket& listener)>;
void serve_control(std::string token, Socket listener, std::shared_ptr<runner::SharedDaemonState> shared,
                   RequestLimits limits, AcceptConnection accept);

}  // namespace vantrel::control
