#pragma once
// The control channel's sockets: blocking TCP on 127.0.0.1, one line each way.
//
//   auto listener = listen_loopback(control_port());        // the daemon
//   auto conn = connect_loopback(control_port());            // a client
//   write_all(*conn, encode_request(token, Ping{}));
//   auto line = read_line(*conn, kClientLineCap, std::nullopt);
//
// The port is fixed by the protocol (19883). Tests that start daemons of their
// own set VANTREL_CTL_PORT so that they meet neither each other nor a daemon
// someone is running on the machine.
//
// Thread safety: plain file descriptors; one owner at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::control {

inline constexpr std::uint16_t kControlPort = 19883;
inline constexpr const char* kControlPortVar = "VANTREL_CTL_PORT";

// 19883, or the test override when it holds a port number.
std::uint16_t control_port();
// "127.0.0.1:<port>", as messages name the channel.
std::string control_address(std::uint16_t port);

// An owned socket, closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

std::expected<Socket, std::error_code> listen_loopback(std::uint16_t port);
// The port a socket is bound to (a listener made with port 0 gets one).
std::uint16_t local_port(const Socket& s);

std::expected<Socket, std::error_code> accept_connection(const Socket& listener);
// The accept failed because the listener itself is gone (shut down, closed, not
// a listener); any other failure (out of descriptors or memory) may pass.
bool listener_gone(std::error_code accept_error);
std::expected<Socket, std::error_code> connect_loopback(std::uint16_t port);

// Per-call limits on a connection's receives and sends; failures are ignored.
void set_io_timeouts(const Socket& s, std::chrono::milliseconds timeout);
// The receives' limit alone; none: a receive waits until data or the end comes.
void set_receive_timeout(const Socket& s, std::optional<std::chrono::milliseconds> timeout);

// Why a line could not be read.
struct LineError {
    enum class Kind { Io, TooLong, NotUtf8, TimedOut } kind = Kind::Io;
    std::error_code io;
    // "stream did not contain valid UTF-8", the system's text, ...
    std::string text() const;
};

// Reads up to and including the first line feed, or to the end of the stream.
// More than `max_bytes` without a line feed is TooLong; with a deadline, the
// whole line must have come by then (TimedOut).
std::expected<std::string, LineError> read_line(const Socket& s, std::size_t max_bytes,
                                                std::optional<std::chrono::steady_clock::time_point> deadline);

// The whole of `bytes`; a send that takes nothing is "failed to write whole buffer".
std::expected<void, std::string> write_all(const Socket& s, std::string_view bytes);

}  // namespace vantrel::control
