#pragma once
// The daemon's control thread: accepts control connections one at a time,
// reads one request line from each, checks the token, carries the request out
// on the daemon's state under its lock and writes one response line back.
//
//   std::thread(serve_control, token, std::move(listener), shared_state).detach();
//
// Each connection gets 3 s to deliver its line, which may hold at most 1 MiB;
// a client that is slow, silent or sends too much is closed without an answer
// and the next one is served. A wrong token is refused after a comparison that
// takes the same time wherever the tokens differ, and nothing is carried out.
// Bad requests and wrong tokens never take the state's lock, and the files a
// request names are read before it is taken.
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
#include <string>

#include "console_cmd/command_files.hpp"
#include "control/ctl_protocol.hpp"
#include "control/loopback.hpp"
#include "runner/daemon_state.hpp"

namespace vantrel::control {

// How long and how large one request may be.
struct RequestLimits {
    std::chrono::milliseconds time_limit{3000};
    std::size_t line_cap = 1u << 20;
};

// The files a request names (the pack of a new language, the file of a console
// line: console_cmd/command_files.hpp), read without the state.
console_cmd::CommandFiles read_request_files(const CtlRequest& request);

// Carries out one request with the files read for it; the caller holds the
// state's lock.
CtlResponse handle_request(runner::DaemonState& state, const CtlRequest& request,
                           const console_cmd::CommandFiles& files);
// The same, reading the files itself.
CtlResponse handle_request(runner::DaemonState& state, const CtlRequest& request);

// One accepted connection, from reading its line to closing it.
void serve_connection(Socket connection, const std::string& token, runner::SharedDaemonState& shared,
                      const RequestLimits& limits = {});

// Runs until the listener is shut down, then closes it. Any other accept
// failure (out of descriptors: EMFILE, ENFILE, ENOBUFS) is logged at WARN and
// tried again after a pause of 100 ms doubling up to 1 s, reset by the next
// connection.
// `accept`: accept_connection, or a test's stand-in that fails on purpose.
using AcceptConnection = std::function<std::expected<Socket, std::error_code>(const Socket& listener)>;
void serve_control(std::string token, Socket listener, std::shared_ptr<runner::SharedDaemonState> shared,
                   RequestLimits limits, AcceptConnection accept);

}  // namespace vantrel::control
