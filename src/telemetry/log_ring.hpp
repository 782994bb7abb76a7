#pragma once
// LogRing: the daemon's recent status lines ("Брокер запускается на [...]...",
// "Брокер остановлен", ...), which clients fetch by sequence number.
//
// Line k (from 0) is the k-th line ever pushed; only the last 300 are held.
// `total` counts every line ever pushed and is the number the next line gets.
//
//   ring.push("a"); ring.push("b");        // total 2
//   ring.since(1)  -> {lines {"b"}, total 2}
//   ring.since(0) after 350 pushes -> lines 50..349, total 350
//
// Only the daemon's own lines go here; the engine's log records go to the
// logger on standard error. Lines never carry secrets.
//
// Thread safety: every member takes the ring's own lock; any thread may call
// them. Shared by reference (std::shared_ptr) between the daemon's state and
// the broker thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::telemetry {

inline constexpr std::size_t kLogRingCapacity = 300;

class LogRing {
public:
    void push(std::string line);

    struct Since {
        std::vector<std::string> lines;  // oldest first
        std::uint64_t total = 0;
    };
    // The held lines numbered `seq` and later.
    Since since(std::uint64_t seq) const;

    std::uint64_t total() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::uint64_t total_ = 0;
};

}  // namespace vantrel::telemetry
