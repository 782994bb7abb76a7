#pragma once
// The daemon's control thread: accepts control connections, reads the request
// line of each, checks the token, has the request carried out and writes one
// response line back.
//
//   std::thread(serve_control, token, std::move(listener), carry_out, RequestLimits{}, accept_connection);
//
// The connections are read side by side (pending_lines.hpp): each gets 500 ms
// to deliver its line, which may hold at most 1 MiB; a client that is slow,
// silent or sends too much is closed without an answer, and holds nobody up
// meanwhile. Complete requests are carried out by a few request threads, one
// request each at a time, through `carry_out` (the daemon's:
// runner/daemon_requests.hpp). A wrong token is refused after a comparison
// that takes the same time wherever the tokens differ, and nothing is carried
// out. Bad requests and wrong tokens never reach `carry_out`.
//
// When the listener is shut down the loop ends: requests still waiting are
// dropped, the requests in hand are asked to stop (one that gives up is
// closed without an answer), and the request threads are joined before
// serve_control returns.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "control/ctl_protocol.hpp"
#include "control/loopback.hpp"

namespace vantrel::control {

// How long and how large one request line may be, how many connections may
// wait for theirs, and how many requests are carried out side by side.
struct RequestLimits {
    std::chrono::milliseconds time_limit{500};
    std::size_t line_cap = 1u << 20;
    std::size_t max_pending = 32;
    std::size_t request_threads = 4;
};

// Carries out a request and returns its answer, or none when `stop` was
// requested meanwhile. Called from several request threads at once.
using CarryOut = std::function<std::optional<CtlResponse>(const CtlRequest& request, std::stop_token stop)>;

// One request line read from `connection`, from decoding it to writing the
// answer. When `carry_out` answers nothing, the connection is closed without
// an answer.
void serve_request(Socket connection, const std::string& line, const std::string& token, const CarryOut& carry_out,
                   std::stop_token stop = {});

// Runs until the listener is shut down, then closes it. Any other accept
// failure (out of descriptors: EMFILE, ENFILE, ENOBUFS) is logged at WARN and
// tried again after a pause of 100 ms doubling up to 1 s, reset by the next
// connection.
// `accept`: accept_connection, or a test's stand-in that fails on purpose.
using AcceptConnection = std::function<std::expected<Socket, std::error_code>(const Socket& listener)>;
void serve_control(std::string token, Socket listener, CarryOut carry_out, RequestLimits limits,
                   AcceptConnection accept);

}  // namespace vantrel::control
