#pragma once
// One published snapshot: a shared pointer to an immutable value that
// readers load and writers replace, as std::atomic<std::shared_ptr<const T>>
// would. Readers never wait for a writer's work: a load takes a spin flag for
// the time of one reference-count increment, a store for one pointer swap.
//
// Why not std::atomic<std::shared_ptr>: the standard library shipped with
// g++ 12 releases its internal lock with relaxed ordering after a load has
// read the pointer, so a concurrent store may overwrite the pointer while the
// load still reads it (ThreadSanitizer reports it as a data race). This cell
// releases with release ordering.
//
// Thread safety: load and store may be called from any thread at once.

#include <atomic>
#include <memory>

#include "runtime/detail/cpu_relax.hpp"

namespace quenlo::broker::router {

template <typename T>
class SnapshotCell {
public:
    SnapshotCell() = default;
    explicit SnapshotCell(std::shared_ptr<const T> value) : value_(std::move(value)) {}
    SnapshotCell(const SnapshotCell&) = delete;
    SnapshotCell& operator=(const SnapshotCell&) = delete;

    std::shared_ptr<const T> load() const {
        lock();
        std::shared_ptr<const T> v = value_;
        unlock();
        return v;
    }

    void store(std::shared_ptr<const T> value) {
        lock();
        value_.swap(value);
        unlock();
        // The previous value is released here, outside the flag.
    }

private:
    void lock() const {
        while (busy_.exchange(true, std::memory_order_acquire)) {
            while (busy_.load(std::memory_order_relaxed)) runtime::detail::cpu_relax();
        }
    }
    void unlock() const { busy_.store(false, std::memory_order_release); }

    mutable std::atomic<bool> busy_{false};
    std::shared_ptr<const T> value_;
};

}  // namespace quenlo::broker::router
