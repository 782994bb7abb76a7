#pragma once
// Tests only: loopback ports that no other test takes, for programs that bind
// them later, often more than once (a daemon stopped and started again).
//
//   const unsigned short port = free_port();   // this process's until it ends
//
// A port the kernel hands out for port 0 is no good here: it comes from the
// ephemeral range, so between the test's pick and the program's bind, or while
// a restarted program is down, any connect() on the machine may take it as its
// source port, and another test process asking for port 0 may be given it too.
// So the ports come from outside that range (from above it when there is room,
// where neither connect() nor bind(0) ever looks), and each one is reserved for
// the process by an exclusive lock on a file named after it in a directory all
// test processes of this user share (the Python runners' free_port in
// interop/loopback.py locks there too): the lock ends with the process, and no
// other process, nor this one, gets the port while it is held. A port that
// cannot be bound at the moment of the pick (some program listens there) is
// passed over.
//
// Thread safety: the locks taken are kept behind a mutex; call from any thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::testing {

namespace port_reservation {

struct Span {
    unsigned first = 0;
    unsigned last = 0;  // inclusive
    unsigned size() const { return last >= first ? last - first + 1 : 0; }
};

// The ports tests draw from, given the kernel's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range): above it when that leaves at least
// 1000 ports, else below it from 10000 on, else (a range that covers nearly
// everything) all of 10000..65535, where only the locks keep tests apart.
inline Span test_span(unsigned ephemeral_first, unsigned ephemeral_last) {
    constexpr unsigned kLowest = 10000;
    constexpr unsigned kEnough = 1000;
    if (ephemeral_last < 65535 && 65535 - ephemeral_last >= kEnough) return {ephemeral_last + 1, 65535};
    if (ephemeral_first > kLowest && ephemeral_first - kLowest >= kEnough) return {kLowest, ephemeral_first - 1};
    return {kLowest, 65535};
}

inline Span span_of_this_machine() {
    unsigned first = 32768;
    unsigned last = 60999;  // the kernel's default
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    if (unsigned a = 0, b = 0; in >> a >> b && a <= b && b <= 65535) first = a, last = b;
    return test_span(first, last);
}

// True when a plain listener (no SO_REUSEADDR) could bind 127.0.0.1:port now.
inline bool bindable(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Takes the lock of `port` for the life of the process; false when another
// process (or this one) holds it.
inline bool lock(const std::filesystem::path& dir, unsigned short port, std::vector<int>& held) {
    const auto file = dir / std::to_string(port);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held.push_back(fd);  // never closed: closing would end the reservation
    return true;
}

}  // namespace port_reservation

// A loopback port free now and kept from every other test process (and from
// later calls in this one) until this process ends.
inline unsigned short free_port() {
    namespace pr = port_reservation;
    static std::mutex mutex;
    static std::vector<int> held;
    static const pr::Span span = pr::span_of_this_machine();
    static std::mt19937 pick(std::random_device{}());
    static const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vantrel_test_ports-" + std::to_string(::geteuid()));

    std::lock_guard guard(mutex);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // From a random start, so that processes starting together seldom contend.
    const unsigned start = std::uniform_int_distribution<unsigned>(0, span.size() - 1)(pick);
    for (unsigned i = 0; i < span.size(); ++i) {
        const auto port = static_cast<unsigned short>(span.first + (start + i) % span.size());
        if (pr::lock(dir, port, held)) {
            if (pr::bindable(port)) return port;
            // Somebody outside the tests has it: keep the lock, so that no test tries it again.
        }
    }
    throw std::runtime_error("no free loopback port left for tests in " + std::to_string(span.first) + ".." +
                             std::to_string(span.last));
}

}  // namespace vantrel::testing
