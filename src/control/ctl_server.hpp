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
// Bad requests and wrong tokens never take the state's lock.
//
// Answers (see handle_request): Ping -> Pong; GetState -> State; Start ->
// "started"; Stop -> "stopping"; Restart -> "restarted"; Save -> "saved: PATH";
// Shutdown -> "shutting down"; SetSettings -> "settings updated"; Exec -> the
// console's reply, with one line for the action it asked for.
//
// The bridge password never leaves the daemon: State carries "********" in its
// place, and a SetSettings that brings "********" back keeps the password held.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "control/ctl_protocol.hpp"
#include "control/loopback.hpp"
#include "runner/daemon_state.hpp"

namespace vantrel::control {

// How long and how large one request may be.
struct RequestLimits {
    std::chrono::milliseconds time_limit{3000};
    std::size_t line_cap = 1u << 20;
};

// Carries out one request; the caller holds the state's lock.
CtlResponse handle_request(runner::DaemonState& state, const CtlRequest& request);

// One accepted connection, from reading its line to closing it.
void serve_connection(Socket connection, const std::string& token, runner::SharedDaemonState& shared,
                      const RequestLimits& limits = {});

// Runs until accepting fails, then closes the listener.
void serve_control(std::string token, Socket listener, std::shared_ptr<runner::SharedDaemonState> shared,
                   RequestLimits limits = {});

}  // namespace vantrel::control
