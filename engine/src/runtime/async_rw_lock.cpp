/*
 * Grants the lock by counting readers, the writer and queued writers in a State guarded by a small
 * mutex. A caller tests the counts under that mutex and, if it cannot enter, links a wait node,
 * lets the mutex go and parks. Being woken grants nothing: the caller loops and tests again.
 * Guards hand the lock back through the release methods, which use wake_next_locked to pick who
 * may try next.
 */
#include "runtime/async_rw_lock.hpp"

#include "runtime/detail/wait_list.hpp"

#include <cstddef>
#include <mutex>

namespace quenlo::runtime {

namespace asio = boost::asio;

struct AsyncRwLock::State {
    // Lets the next party in after a release or a writer giving up its place:
    // one waiting writer once the readers are gone, otherwise every reader.
    void wake_next_locked() {
        // A queued writer can give up while another writer holds the lock; that holder's release
        // does the waking then.
        if (writer) return;
        if (writers_queued > 0) {
            // With readers still inside nobody is woken, as the last of them comes back here
            // through release_read.
            if (readers == 0) write_waiters.notify_one();
        } else {
            read_waiters.notify_all();
        }
    }

    detail::SmallMutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    std::size_t writers_queued = 0;  // writers waiting; they hold new readers back
    detail::WaitList read_waiters;
    detail::WaitList write_waiters;
};

namespace {

// A writer's place in the queue, given up when it gets the lock or when its
// coroutine is cancelled or destroyed while waiting.
struct QueuedWriter {
    AsyncRwLock::State* st;
    bool queued = false;

    ~QueuedWriter() {
        if (!queued) return;
        std::lock_guard lock(st->mutex);
        --st->writers_queued;
        // Without this, readers held back by the last queued writer would sleep on, and a wake-up
        // already given to this writer would be lost.
        st->wake_next_locked();
    }
};

}  // namespace

AsyncRwLock::AsyncRwLock() : st_(std::make_unique<State>()) {}
AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    State& st = *st_;
    for (;;) {
        detail::WaitNode node(st.read_waiters, st.mutex);
        {
            std::lock_guard lock(st.mutex);
            if (!st.writer && st.writers_queued == 0) {
                ++st.readers;
                co_return ReadGuard(this);
            }
            // Linked in the same critical section as the failed test, so a release that comes
            // later finds the node in the list.
            st.read_waiters.link(node);
        }
        co_await detail::park(node);
    }
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    State& st = *st_;
    // Lives outside the loop so that a writer woken several times is counted once. Its destructor
    // takes the mutex, so it must also outlive the lock_guard below.
    QueuedWriter place{&st};
    for (;;) {
        detail::WaitNode node(st.write_waiters, st.mutex);
        {
            std::lock_guard lock(st.mutex);
            // Queued writers are not considered, so a new writer may take a free lock ahead of one
            // just woken, which then waits again.
            if (!st.writer && st.readers == 0) {
                st.writer = true;
                if (place.queued) {
                    place.queued = false;
                    --st.writers_queued;
                }
                co_return WriteGuard(this);
            }
            if (!place.queued) {
                place.queued = true;
                ++st.writers_queued;
            }
            st.write_waiters.link(node);
        }
        co_await detail::park(node);
    }
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lock(st_->mutex);
    if (st_->writer || st_->writers_queued > 0) return std::nullopt;
    ++st_->readers;
    return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lock(st_->mutex);
    if (st_->writer || st_->readers > 0) return std::nullopt;
    st_->writer = true;
    return WriteGuard(this);
}

void AsyncRwLock::release_read() noexcept {
    std::lock_guard lock(st_->mutex);
    // Earlier readers need to wake nobody: a waiting writer needs the count at zero.
    if (--st_->readers == 0) st_->wake_next_locked();
}

void AsyncRwLock::release_write() noexcept {
    std::lock_guard lock(st_->mutex);
    // Must come before the wake-up, which does nothing while a writer is marked.
    st_->writer = false;
    st_->wake_next_locked();
}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void AsyncRwLock::ReadGuard::unlock() noexcept {
    // The pointer is cleared first, so a second unlock, or the destructor after one, does nothing.
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void AsyncRwLock::WriteGuard::unlock() noexcept {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_write();
}

}  // namespace quenlo::runtime
