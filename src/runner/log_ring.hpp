#pragma once
// The daemon's recent status lines (broker starting, ready, stopped), kept for the
// interface and the control channel: at most 300 lines, oldest first, and the count of
// lines ever added.
// The engine's own log events never enter it; they go to standard error.
//
//   LogRing ring;
//   ring.push("Брокер остановлен");
//   ring.total();            // 1, and it never shrinks
//
// Thread safety: every member may be called from any thread (one mutex, held briefly).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::runner {

class LogRing {
public:
    static constexpr std::size_t kCapacity = 300;

    void push(std::string line);

    // Every line held, oldest first.
    std::vector<std::string> lines() const;
    std::uint64_t total() const;

    // Line k (from 0) is the k-th line ever pushed. The held lines numbered `seq`
    // and later, with the total, read together under one hold of the lock:
    //   after 350 pushes: since(0) -> lines 50..349, since(340) -> 340..349, total 350
    struct Since {
        std::vector<std::string> lines;  // oldest first
        std::uint64_t total = 0;
    };
    Since since(std::uint64_t seq) const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::uint64_t total_ = 0;
};

// The text of the broker's last failure, shown by the interface until the next start.
//
// Thread safety: every member may be called from any thread.
class LastError {
public:
    void set(std::string text);
    void clear();
    std::optional<std::string> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

}  // namespace vantrel::runner
