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
// A reader that loads on every message (routing) takes a lease instead:
// while no store came since, the lease comes from what its thread kept when
// its last lease ended, without writing to the flag or to the count that
// every thread shares. A thread keeps that value until its next lease (or its
// end, or drop_kept()), so a replaced value may live on a while.
//
//   auto lease = cell.lease();   // lease.value
//   ...
//   cell.end(std::move(lease));
//
// Thread safety: load, store, lease and end may be called from any thread at once.

#include <atomic>
#include <cstdint>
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
        version_.store(next_version(), std::memory_order_release);
        unlock();
        // The previous value is released here, outside the flag.
    }

    struct Lease {
        std::shared_ptr<const T> value;
        std::uint64_t version = 0;
    };
    // The current value, as load() gives it.
    Lease lease() const {
        Lease& kept = kept_lease();
        if (kept.value && kept.version == version_.load(std::memory_order_acquire)) return std::move(kept);
        kept = {};  // replaced since: let it go
        Lease fresh;
        lock();
        fresh.value = value_;
        fresh.version = version_.load(std::memory_order_relaxed);
        unlock();
        return fresh;
    }
    // Keeps the lease's value for this thread's next lease(). A lease taken
    // meanwhile (a nested one) found nothing kept and loaded afresh.
    void end(Lease lease) const {
        Lease& kept = kept_lease();
        if (!kept.value) kept = std::move(lease);
    }
    // Lets go of what this thread kept of any cell of this type: a thread
    // that takes no lease for a while keeps a replaced value alive until it
    // does (a version of the router's tables with all the subscriptions of a
    // client that has gone, say).
    static void drop_kept() { kept_lease() = {}; }

private:
    void lock() const {
        while (busy_.exchange(true, std::memory_order_acquire)) {
            while (busy_.load(std::memory_order_relaxed)) runtime::detail::cpu_relax();
        }
    }
    void unlock() const { busy_.store(false, std::memory_order_release); }

    // Versions are unique over the process, so that a lease of one cell is
    // never taken for another's.
    static std::uint64_t next_version() {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    static Lease& kept_lease() {
        thread_local Lease kept;
        return kept;
    }

    mutable std::atomic<bool> busy_{false};
    std::shared_ptr<const T> value_;
    std::atomic<std::uint64_t> version_{next_version()};
};

}  // namespace quenlo::broker::router
