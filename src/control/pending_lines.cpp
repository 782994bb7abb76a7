/*
 * Gathers one request line from each of many connections in a single thread without blocking on
 * any of them. A connection enters through add, is listed for poll by watch, and leaves through
 * collect as a complete line or closed. They share the queue waiting_, and collect matches poll
 * results to it by position, so entries must keep their places between watch and collect.
 */
#include "control/pending_lines.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "broker/config/utf8.hpp"
#include "config/text.hpp"
#include "control/log_target.hpp"
#include "log/log.hpp"

namespace vantrel::control {
namespace {

void set_blocking(const Socket& s, bool blocking) {
    const int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags < 0) return;
    ::fcntl(s.fd(), F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void dropped(const char* reason) {
    QLOG_DEBUG(kControlTarget, "Control connection closed without a request", {{"reason", reason}});
}

}  // namespace

void PendingLines::add(Socket connection, Clock::time_point now) {
    // A max_pending_ of 0 means no bound. With 32, the 33rd connection pushes out the front one,
    // whose Socket closes as it is popped.
    if (max_pending_ > 0 && waiting_.size() >= max_pending_) {
        waiting_.pop_front();
        dropped("too many connections waiting");
    }
    set_blocking(connection, false);
    // Every entry gets the same time limit, so appending keeps the deadlines sorted as long as
    // `now` does not go back; next_deadline relies on that.
    waiting_.push_back({std::move(connection), {}, now + time_limit_});
}

void PendingLines::watch(std::vector<pollfd>& fds) const {
    for (const auto& w : waiting_) fds.push_back({w.connection.fd(), POLLIN, 0});
}

std::optional<PendingLines::Clock::time_point> PendingLines::next_deadline() const {
    if (waiting_.empty()) return std::nullopt;
    return waiting_.front().deadline;
}

// Reads until the line is complete or the socket has no more for now. Bytes received after the
// line feed are discarded, so a connection serves for one request only.
PendingLines::Progress PendingLines::read_some(Waiting& w) {
    char buf[8192];
    while (true) {
        const ssize_t n = ::recv(w.connection.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::More;
        if (n < 0) {
            dropped(std::strerror(errno));
            return Progress::Dropped;
        }
        if (n == 0) {
            if (config::trim(w.bytes).empty()) return Progress::Dropped;  // nothing to answer
            break;
        }
        const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
        w.bytes.append(buf, nl != nullptr ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(n));
        // The line feed does not count: with a cap of 10, ten bytes and a line feed pass, eleven
        // bytes without one do not.
        if (w.bytes.size() > line_cap_ + (nl != nullptr ? 1 : 0)) {
            dropped("line too long");
            return Progress::Dropped;
        }
        if (nl != nullptr) break;
    }
    if (config::trim(w.bytes).empty()) return Progress::Dropped;
    if (!quenlo::broker::config::is_valid_utf8(w.bytes)) {
        dropped("stream did not contain valid UTF-8");
        return Progress::Dropped;
    }
    return Progress::Complete;
}

std::vector<RequestLine> PendingLines::collect(const std::vector<pollfd>& fds, std::size_t first,
                                               Clock::time_point now) {
    std::vector<RequestLine> complete;
    std::vector<bool> gone(waiting_.size(), false);
    for (std::size_t i = 0; i < waiting_.size() && first + i < fds.size(); ++i) {
        // An error or hang-up also sets revents, and the read then finds out which it was.
        if (fds[first + i].revents == 0) continue;
        Waiting& w = waiting_[i];
        switch (read_some(w)) {
            case Progress::More: break;
            case Progress::Dropped: gone[i] = true; break;
            case Progress::Complete:
                set_blocking(w.connection, true);
                complete.push_back({std::move(w.connection), std::move(w.bytes)});
                gone[i] = true;
                break;
        }
    }
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        // Checked after reading, so a line that is already here still counts even if its deadline
        // has just passed.
        if (!gone[i] && waiting_[i].deadline <= now) {
            gone[i] = true;
            dropped("timed out");
        }
    }
    std::deque<Waiting> left;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        if (!gone[i]) left.push_back(std::move(waiting_[i]));
    }
    // The entries marked gone are destroyed here, which closes the dropped sockets.
    waiting_ = std::move(left);
    return complete;
}

}  // namespace vantrel::control
