#pragma once
// The request lines of the control connections, read side by side by one
// thread, so that a client that connects and stays silent holds nobody up:
// each connection has `time_limit` from its accept to deliver its line (at
// most `line_cap` bytes, valid UTF-8), else it is closed without an answer.
// When `max_pending` connections are waiting, the oldest is closed to make
// room: a local process that opens connections by the hundred cannot lock the
// others out.
//
//   PendingLines pending(500ms, 1 << 20, 32);
//   pending.add(std::move(accepted));                  // made non-blocking
//   std::vector<pollfd> fds = {listener};  pending.watch(fds);
//   ::poll(fds.data(), fds.size(), to_millis(pending.next_deadline()));
//   for (auto& line : pending.collect(fds, 1, now)) hand_over(std::move(line));
//
// A line is complete at its line feed (kept) or at the end of the stream; what
// follows the line feed is never looked at. A connection that ends without a
// byte, or sends a line that is too long or not UTF-8, is closed without an
// answer. A complete line's connection is handed over blocking again.
//
// Thread safety: none; it belongs to the control thread.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "control/loopback.hpp"

namespace vantrel::control {

struct RequestLine {
    Socket connection;
    std::string line;
};

class PendingLines {
public:
    using Clock = std::chrono::steady_clock;

    PendingLines(std::chrono::milliseconds time_limit, std::size_t line_cap, std::size_t max_pending)
        : time_limit_(time_limit), line_cap_(line_cap), max_pending_(max_pending) {}

    void add(Socket connection, Clock::time_point now = Clock::now());
    // Appends one entry a waiting connection, in order.
    void watch(std::vector<pollfd>& fds) const;
    // Reads what the poll found, from fds[first] on (as watch put them), and
    // closes the connections past their time; the lines now complete.
    std::vector<RequestLine> collect(const std::vector<pollfd>& fds, std::size_t first,
                                     Clock::time_point now = Clock::now());
    // The earliest time limit of a waiting connection, if any waits.
    std::optional<Clock::time_point> next_deadline() const;
    std::size_t size() const { return waiting_.size(); }

private:
    struct Waiting {
        Socket connection;
        std::string bytes;
        Clock::time_point deadline;
    };
    enum class Progress { More, Complete, Dropped };
    Progress read_some(Waiting& w);

    std::chrono::milliseconds time_limit_;
    std::size_t line_cap_;
    std::size_t max_pending_;
    std::deque<Waiting> waiting_;  // oldest first: deadlines in order
};

}  // namespace vantrel::control
