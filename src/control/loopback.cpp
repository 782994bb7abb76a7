/*
 * Wraps the blocking TCP calls of the control channel so that a failed system call comes back as a
 * value. A listener goes from listen_loopback to repeated accept_connection calls, and
 * listener_gone tells whether an accept error is final; a client goes through connect_loopback.
 * Either end then uses read_line and write_all on its Socket, which owns the descriptor and closes
 * it on early returns too.
 */
#include "control/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "broker/config/utf8.hpp"

namespace vantrel::control {
namespace {

// Call it before anything else can change errno. In a return statement it is evaluated before the
// local Socket's destructor runs close.
std::error_code last_error() { return {errno, std::system_category()}; }

// Port and address both go into the structure in network byte order; INADDR_LOOPBACK is a
// host-order constant, hence htonl.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

std::uint16_t control_port() {
    if (const char* v = std::getenv(kControlPortVar); v != nullptr && *v != '\0') {
        std::uint16_t port = 0;
        const std::string_view text(v);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        // The whole text must be a number from 1 to 65535: "70000" is out of range, "80x" leaves a
        // rest, and "0" would mean any free port. Each of these falls back to kControlPort.
        if (ec == std::errc{} && end == text.data() + text.size() && port != 0) return port;
    }
    return kControlPort;
}

std::string control_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

Socket& Socket::operator=(Socket&& other) noexcept {
    // On a self-move the descriptor would be closed and its stale number kept. Otherwise release
    // leaves the other socket at -1, so its destructor closes nothing.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Socket, std::error_code> listen_loopback(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return std::unexpected(last_error());
    // Lets a restarted daemon bind while connections of the last one linger in
    // TIME_WAIT; two live listeners on one port are still refused.
    int on = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = loopback(port);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::unexpected(last_error());
    if (::listen(s.fd(), 16) != 0) return std::unexpected(last_error());
    return s;
}

std::uint16_t local_port(const Socket& s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // 0 stands for failure here.
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

std::expected<Socket, std::error_code> accept_connection(const Socket& listener) {
    while (true) {
        // SOCK_CLOEXEC takes effect together with the accept, so a program started by another
        // thread at that moment cannot inherit the connection.
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        // A connection that was reset before we took it, or a signal: not the
        // listener's failure.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        return std::unexpected(last_error());
    }
}

bool listener_gone(std::error_code accept_error) {
    // accept_connection's errors are all system errors: the value tells.
    switch (accept_error.value()) {
        case EINVAL:  // shut down
        case EBADF:
        case ENOTSOCK:
        case EOPNOTSUPP: return true;
        // Running out of descriptors (EMFILE) lands here, so a caller can pause and accept again.
        default: return false;
    }
}

std::expected<Socket, std::error_code> connect_loopback(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return std::unexpected(last_error());
    const sockaddr_in a = loopback(port);
    int rc = 0;
    do {
        rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(last_error());
    return s;
}

namespace {

// A zero timeval is no limit.
void set_timeout(const Socket& s, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    // The microseconds must stay below a million, so whole seconds are split off: 1500 ms becomes
    // 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(s.fd(), SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

// When such a limit expires, recv fails with EAGAIN, which read_line reports as Io with the
// system's text, not as TimedOut.
void set_io_timeouts(const Socket& s, std::chrono::milliseconds timeout) {
    set_timeout(s, SO_RCVTIMEO, timeout);
    set_timeout(s, SO_SNDTIMEO, timeout);
}

void set_receive_timeout(const Socket& s, std::optional<std::chrono::milliseconds> timeout) {
    // No value becomes zero, which also lifts a limit set earlier; the sends' limit stays as it
    // was.
    set_timeout(s, SO_RCVTIMEO, timeout.value_or(std::chrono::milliseconds(0)));
}

std::string LineError::text() const {
    switch (kind) {
        case Kind::TooLong: return "line too long";
        case Kind::NotUtf8: return "stream did not contain valid UTF-8";
        case Kind::TimedOut: return "timed out";
        case Kind::Io: break;
    }
    return io.message();
}

std::expected<std::string, LineError> read_line(const Socket& s, std::size_t max_bytes,
                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::string line;
    char buf[8192];
    while (true) {
        if (deadline) {
            // Recomputed on each turn, so a sender that trickles bytes cannot stretch the
            // deadline. Rounding up turns 0.3 ms left into 1 ms; rounding down would give 0 and
            // time out early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(LineError{LineError::Kind::TimedOut, {}});
            pollfd p{s.fd(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return std::unexpected(LineError{LineError::Kind::Io, last_error()});
            if (ready == 0) return std::unexpected(LineError{LineError::Kind::TimedOut, {}});
        }
        // Peek first so that nothing after the line feed is taken from the socket.
        const std::size_t room = std::min(sizeof buf, max_bytes + 1 - line.size());
        ssize_t n = ::recv(s.fd(), buf, room, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(LineError{LineError::Kind::Io, last_error()});
        // The end of the stream is no error: what has come so far is returned, even an empty
        // string.
        if (n == 0) break;
        const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
        const std::size_t take = nl ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(n);
        // Takes only what belongs to the line: of a peeked "ab\ncd" it removes 3 bytes and leaves
        // "cd" in the socket.
        n = ::recv(s.fd(), buf, take, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(LineError{LineError::Kind::Io, last_error()});
        line.append(buf, static_cast<std::size_t>(n));
        if (nl) break;
        if (line.size() > max_bytes) return std::unexpected(LineError{LineError::Kind::TooLong, {}});
    }
    // Checked on the whole line, since a character of several bytes may be split between two
    // receives.
    if (!quenlo::broker::config::is_valid_utf8(line)) return std::unexpected(LineError{LineError::Kind::NotUtf8, {}});
    return line;
}

std::expected<void, std::string> write_all(const Socket& s, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
        // default ends the process; with it the send fails with EPIPE. A send may take only part,
        // so the loop goes on with the rest.
        const ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error().message());
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace vantrel::control
