#pragma once
// A reader/writer lock whose waits suspend the coroutine instead of blocking
// the thread, so it may be held across co_await (the file storage's session
// cache is read and written around file I/O under it). Writers are preferred:
// once a writer waits, new readers queue behind it, so a stream of readers
// cannot starve it.
//
//   auto guard = co_await cache_lock.write();     // released when `guard` goes
//   co_await write_session_file(session);
//
// A std::mutex must never be held across co_await: the coroutine may resume on
// another thread, and the worker that waits meanwhile is lost to every task.
// Use this lock for that, and std::mutex only around code that cannot suspend.
//
// Thread safety: every member may be called from any coroutine on any thread.
// The lock must outlive its guards and waiters.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace quenlo::runtime {

class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& other) noexcept;
        ~ReadGuard() { unlock(); }
        void unlock() noexcept;

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
        AsyncRwLock* lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& other) noexcept;
        ~WriteGuard() { unlock(); }
        void unlock() noexcept;

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
        AsyncRwLock* lock_;
    };

    AsyncRwLock();
    ~AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Shared access; waits while a writer holds or waits for the lock.
    boost::asio::awaitable<ReadGuard> read();
    // Exclusive access.
    boost::asio::awaitable<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

    struct State;

private:
    void release_read() noexcept;
    void release_write() noexcept;

    std::unique_ptr<State> st_;
};

}  // namespace quenlo::runtime
