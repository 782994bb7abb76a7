#pragma once
// The bounded multi-producer channel: every connection's outbound inbox. The
// router puts messages in with try_send from any thread without ever waiting;
// the connection's writer waits for the first message, then drains what has
// queued up in one batch.
//
//   auto [tx, rx] = Channel<OutgoingMessage>::create(1024);
//   if (tx.try_send(std::move(msg)) != TrySend::Sent) queue_offline(msg);  // msg kept unless Sent
//   while (co_await rx.wait_ready()) { rx.try_receive_many(batch, 64); write(batch); batch.clear(); }
//
// Semantics:
// - Capacity is the most items queued at once (0 is taken as 1). A channel may
//   bound the bytes queued as well (ByteBound: an item's bytes, the most at
//   once, and a budget that many channels share for what each holds past an
//   allowance of its own); an item always fits into an empty channel, and
//   push_past_capacity() takes up to twice the byte limit. try_send never
//   blocks or suspends: Sent, Full or Closed, and the value is moved from only
//   when Sent. send() waits for room. push_past_capacity() puts a value in
//   whatever the queue holds (for a producer that then slows itself down with
//   wait_drained(), which waits until at most half the capacity, or of the
//   hold below, is queued).
// - A channel may hold its producers back below its capacity: made with a
//   `hold` of n items, try_send_held() finds it Full once n are queued (while
//   try_send() still takes up to the capacity), and wait_drained() and
//   drained() wait for n / 2. For items that cost memory only while they
//   wait, where the capacity bounds what may be dropped.
// - Many channels may share one hold as well (SharedHold): the items it
//   counts that a channel holds past its first `own` count against one
//   limit for all of them. Once that is reached, try_send_held() finds Full
//   every channel that holds `own` such items, and the drain waits until the
//   channel is down to `own` / 2 of them or all channels together to half the
//   limit. A channel below `own` is never held back by the others, so a
//   sender waits only for a channel whose receiver is taking from it.
// - The channel closes when a side calls close(), when the last Sender is
//   destroyed, or when the Receiver is destroyed. Sending then fails; the
//   receiver still gets every item queued before, then the end (nullopt / false).
// - A channel made with create_receiver() has no Sender until its Receiver
//   makes one (sender()), and stays open until then: for an owner that keeps
//   only the receiving end and hands the sending end out later.
// - Every wait is cancellable and loses nothing: an aborted receive leaves the
//   item queued (or returns it, if it had it already), an aborted send drops
//   only its own value. Under `||`, though, a receive that completes as it
//   loses the race has its item discarded; race wait_ready() instead, which
//   takes nothing, and then try_receive.
// - try_send costs one short mutex hold and a ring-buffer push; it wakes the
//   receiver only if it is suspended, by posting it to its own executor.
// - A receiver that waits for several inputs at once names a Notify with
//   notify_on_send(): every send and the close then notify it as well (at once,
//   if items are queued when it is named), and it waits on that alone.
//
// Thread safety: Sender is copyable and every member of either side may be
// called from any thread; several coroutines may receive from one Receiver at
// once (each item goes to one of them).

#include "runtime/byte_budget.hpp"
#include "runtime/ring.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quenlo::runtime {

// Pins: refused for the block it keeps alive (ByteBound::keeps).
enum class TrySend : std::uint8_t { Sent, Full, Closed, Pins };
enum class TryReceiveError : std::uint8_t { Empty, Closed };

template <typename T>
class Channel {
public:
    class Sender;
    class Receiver;

    // A bound on the bytes queued, besides the count of items.
    struct ByteBound {
        std::size_t (*weigh)(const T&) = nullptr;  // an item's bytes; null: no byte bound
        std::size_t limit = SIZE_MAX;              // the most bytes queued at once
        // What the channel holds past `own` bytes counts against this budget
        // too (null: none).
        std::shared_ptr<ByteBudget> shared;
        std::size_t own = 0;
        // The block much larger than itself that an item keeps alive (null:
        // none). Items queued at once keep at most kKeptBlocks such blocks:
        // try_send, try_send_held and push_past_capacity refuse (Pins) an
        // item that would keep one more, and its sender sends it again with
        // bytes of its own. Items that keep a block already kept cost
        // nothing more, so a stream of items cut from a few blocks is taken
        // as it is.
        const void* (*keeps)(const T&) = nullptr;
    };
    static constexpr std::size_t kKeptBlocks = 16;
    // Items a batch receive takes per hold of the lock.
    static constexpr std::size_t kTakenPerLock = 64;

    // A hold over many channels together, shared by each of them.
    struct SharedHold {
        SharedHold(std::size_t limit, std::size_t own_items, bool (*counts_item)(const T&))
            : budget(limit), own(own_items), counts(counts_item) {}
        // The counted items that channels hold past their own, against the limit.
        ByteBudget budget;
        const std::size_t own;
        bool (*const counts)(const T&);  // which items count
    };

    // `hold` 0: the capacity.
    static std::pair<Sender, Receiver> create(std::size_t capacity, ByteBound bound = {}, std::size_t hold = 0,
                                              std::shared_ptr<SharedHold> shared_hold = nullptr) {
        auto st = std::make_shared<State>(std::max<std::size_t>(1, capacity), 1, std::move(bound), hold,
                                          std::move(shared_hold));
        return {Sender(st), Receiver(st)};
    }
    static Receiver create_receiver(std::size_t capacity, ByteBound bound = {}, std::size_t hold = 0,
                                    std::shared_ptr<SharedHold> shared_hold = nullptr) {
        return Receiver(std::make_shared<State>(std::max<std::size_t>(1, capacity), 0, std::move(bound), hold,
                                                std::move(shared_hold)));
    }

private:
    struct State {
        State(std::size_t cap, std::size_t initial_senders, ByteBound b, std::size_t hold_items,
              std::shared_ptr<SharedHold> shared)
            : capacity(cap), hold(hold_items == 0 ? cap : std::min(cap, hold_items)), senders(initial_senders),
              bound(std::move(b)), shared_hold(std::move(shared)) {}
        ~State() {
            if (bound.shared && excess(bytes)) bound.shared->give_back(excess(bytes));
            if (shared_hold && counted > shared_hold->own) shared_hold->budget.give_back(counted - shared_hold->own);
        }

        void close_locked() {
            if (closed) return;
            closed = true;
            if (notify) notify->notify();
            receivers.notify_all();
            senders_waiting.notify_all();
            drain_waiting.notify_all();
        }

        // Whether an item that keeps `block` alive may be queued now;
        // remembers the block if so. A block is kept from the push of the
        // first queued item that keeps it to the pop of the last.
        bool keep_locked(const void* block) {
            if (!block) return true;
            if (!kept) kept = std::make_unique<std::array<Kept, kKeptBlocks>>();
            Kept* free = nullptr;
            for (Kept& k : *kept) {
                const bool queued = k.block && k.last >= pops;
                if (queued && k.block == block) {
                    k.last = pushes;
                    return true;
                }
                if (!queued && !free) free = &k;
            }
            if (!free) return false;
            *free = Kept{block, pushes};
            return true;
        }
        const void* keeps(const T& value) const { return bound.keeps ? bound.keeps(value) : nullptr; }

        // Takes the front item and lets one waiting sender in.
        T pop_locked() {
            T value = items.pop_front();
            popped_locked(counts(value) ? 1 : 0, weight(value), 1);
            return value;
        }

        // Moves up to `max` items to `out`. The shared budgets are given
        // back once for all of them: every channel's senders and receivers
        // write to them, and the lock is held meanwhile.
        // With `limited`, stops before the item that would make more than
        // `*most_limited` of those it takes `limited` ones, and counts them off.
        std::size_t pop_many_locked(std::vector<T>& out, std::size_t max, bool (*limited)(const T&) = nullptr,
                                    std::size_t* most_limited = nullptr) {
            std::size_t n = std::min(max, items.size());
            if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
            std::size_t counted_out = 0;
            std::size_t w = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (limited && limited(items.front())) {
                    if (*most_limited == 0) {
                        n = i;
                        break;
                    }
                    --*most_limited;
                }
                T value = items.pop_front();
                if (counts(value)) ++counted_out;
                w += weight(value);
                out.push_back(std::move(value));
            }
            if (n) popped_locked(counted_out, w, n);
            return n;
        }

        // After `n` items left, `counted_out` of them counted by the shared
        // hold and `w` bytes between them.
        void popped_locked(std::size_t counted_out, std::size_t w, std::size_t n) {
            pops += n;
            taken.store(pops, std::memory_order_relaxed);
            depth.store(items.size(), std::memory_order_relaxed);
            if (counted_out) {
                const std::size_t own = shared_hold->own;
                const std::size_t over_before = counted > own ? counted - own : 0;
                counted -= counted_out;
                const std::size_t over_after = counted > own ? counted - own : 0;
                if (over_before > over_after) shared_hold->budget.give_back(over_before - over_after);
            }
            if (bound.weigh) {
                w = std::min(bytes, w);
                // The budget is shared by every connection: left alone while this channel holds only its own.
                const std::size_t back = excess(bytes) - excess(bytes - w);
                if (back && bound.shared) bound.shared->give_back(back);
                bytes -= w;
            }
            for (std::size_t i = 0; i < n && !senders_waiting.empty(); ++i) senders_waiting.notify_one();
            if (!drain_waiting.empty() && drained_locked()) drain_waiting.notify_all();
        }

        bool drained_locked() const {
            return items.size() <= hold / 2 && bytes <= bound.limit / 2 &&
                   (!shared_hold || counted <= shared_hold->own / 2 ||
                    shared_hold->budget.used() <= shared_hold->budget.limit() / 2);
        }

        bool counts(const T& value) const { return shared_hold && shared_hold->counts(value); }
        // Whether the shared hold refuses one more counted item here.
        bool shared_hold_reached_locked() const {
            return counted >= shared_hold->own && shared_hold->budget.used() >= shared_hold->budget.limit();
        }

        std::size_t weight(const T& value) const { return bound.weigh ? bound.weigh(value) : 0; }
        std::size_t excess(std::size_t b) const { return b > bound.own ? b - bound.own : 0; }
        // Whether an item of `w` bytes may join those queued while at most
        // `limit` bytes may be; takes its share of the shared budget if so.
        // An empty channel takes any item.
        bool admit_locked(std::size_t w, std::size_t limit) {
            if (!bound.weigh) return true;
            const std::size_t need = excess(bytes + w) - excess(bytes);
            if (items.empty()) {
                if (need && bound.shared) bound.shared->take(need);
                return true;
            }
            if (w > limit || bytes > limit - w) return false;
            return !need || !bound.shared || bound.shared->try_take(need);
        }

        // After admit_locked. Returns the Notify to wake once the lock is
        // released: its wake may post to the receiver's thread, which then
        // comes for the item at once and would find the lock still held.
        template <typename U>
        [[nodiscard]] std::shared_ptr<Notify> push_locked(U&& value, std::size_t w) {
            if (counts(value) && ++counted > shared_hold->own) shared_hold->budget.take(1);
            items.push_back(std::forward<U>(value));
            ++pushes;
            bytes += w;
            depth.store(items.size(), std::memory_order_relaxed);
            if (!receivers.empty()) receivers.notify_one();
            // A latch still set needs no wake: the receiver clears it before
            // it looks at the queue (under this lock), so it finds this item.
            // Senders to a busy receiver skip the wake and the copy of its
            // shared pointer, two writes to lines every sender shares.
            if (!notify || notify->latched()) return nullptr;
            return notify;
        }

        detail::SmallMutex mutex;
        Ring<T> items;
        const std::size_t capacity;
        const std::size_t hold;
        bool closed = false;
        std::atomic<std::size_t> senders;
        detail::WaitList receivers;
        detail::WaitList senders_waiting;
        std::shared_ptr<Notify> notify;
        detail::WaitList drain_waiting;
        const ByteBound bound;
        std::size_t bytes = 0;
        // A send was refused since the receiver last asked (take_refused).
        bool refused = false;
        // items.size() and pops, readable without the lock.
        std::atomic<std::size_t> depth{0};
        std::atomic<std::uint64_t> taken{0};
        const std::shared_ptr<SharedHold> shared_hold;
        std::size_t counted = 0;  // queued items that the shared hold counts
        // Items pushed and popped so far: the items queued are those pushed
        // as numbers pops to pushes - 1.
        std::uint64_t pushes = 0;
        std::uint64_t pops = 0;
        // The blocks queued items keep alive (ByteBound::keeps), each with
        // the number of the last item pushed that keeps it; made for the
        // first such item.
        struct Kept {
            const void* block = nullptr;
            std::uint64_t last = 0;
        };
        std::unique_ptr<std::array<Kept, kKeptBlocks>> kept;
    };

    // A Sender for a sender already counted.
    static Sender adopt_sender(std::shared_ptr<State> st) { return Sender(std::move(st)); }

    static boost::asio::awaitable<bool> send_on(std::shared_ptr<State> st, T value);
    static boost::asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<State> st);
    static boost::asio::awaitable<bool> wait_ready_on(std::shared_ptr<State> st);
    static boost::asio::awaitable<void> wait_drained_on(std::shared_ptr<State> st);
};

template <typename T>
class Channel<T>::Sender {
public:
    Sender(const Sender& other) noexcept : st_(other.st_) {
        if (st_) st_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) noexcept {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    ~Sender() { release(); }

    TrySend try_send(T&& value) const { return push(std::move(value), st_->capacity, false); }
    TrySend try_send(const T& value) const { return push(value, st_->capacity, false); }
    // As try_send, but Full once the channel's hold is queued, or the shared
    // hold is reached while this channel holds its own share.
    TrySend try_send_held(T&& value) const { return push(std::move(value), st_->hold, true); }

    // Waits for room; false if the channel is (or becomes) closed.
    boost::asio::awaitable<bool> send(T value) const { return send_on(st_, std::move(value)); }

    // Queues the value even when the channel is full: Sent or Closed (the
    // value is moved from only when Sent); Full only past twice the byte
    // limit, or when the shared budget is spent.
    TrySend push_past_capacity(T&& value) const {
        const std::size_t w = st_->weight(value);
        const void* block = st_->keeps(value);
        const std::size_t limit = st_->bound.limit > SIZE_MAX / 2 ? SIZE_MAX : 2 * st_->bound.limit;
        std::shared_ptr<Notify> wake;
        {
            std::lock_guard lock(st_->mutex);
            if (st_->closed) return TrySend::Closed;
            if (!st_->keep_locked(block)) return TrySend::Pins;
            if (!st_->admit_locked(w, limit)) {
                st_->refused = true;
                return TrySend::Full;
            }
            wake = st_->push_locked(std::move(value), w);
        }
        if (wake) wake->notify();
        return TrySend::Sent;
    }
    // How many items are queued, read without the lock: a hint that may be
    // out of date by the time it is used.
    std::size_t backlog() const noexcept { return st_->depth.load(std::memory_order_relaxed); }
    // The items queued at which try_send_held() finds the channel full.
    std::size_t hold() const noexcept { return st_->hold; }
    // Items the receiver has taken so far: a count that only grows, read
    // without the lock.
    std::uint64_t taken() const noexcept { return st_->taken.load(std::memory_order_relaxed); }
    // Waits until at most half the hold is queued (and the shared hold let
    // go, see above) or the channel is closed.
    boost::asio::awaitable<void> wait_drained() const { return wait_drained_on(st_); }
    bool drained() const {
        std::lock_guard lock(st_->mutex);
        return st_->closed || st_->drained_locked();
    }

    void close() const {
        std::lock_guard lock(st_->mutex);
        st_->close_locked();
    }
    bool is_closed() const {
        std::lock_guard lock(st_->mutex);
        return st_->closed;
    }
    std::size_t size() const {
        std::lock_guard lock(st_->mutex);
        return st_->items.size();
    }
    std::size_t capacity() const noexcept { return st_->capacity; }

private:
    friend class Channel<T>;
    explicit Sender(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}

    template <typename U>
    TrySend push(U&& value, std::size_t most, bool held) const {
        const std::size_t w = st_->weight(value);
        const bool shared = held && st_->counts(value);
        const void* block = st_->keeps(value);
        std::shared_ptr<Notify> wake;
        {
            std::lock_guard lock(st_->mutex);
            if (st_->closed) return TrySend::Closed;
            if (st_->items.size() >= most || (shared && st_->shared_hold_reached_locked())) {
                st_->refused = true;
                return TrySend::Full;
            }
            if (!st_->keep_locked(block)) return TrySend::Pins;
            if (!st_->admit_locked(w, st_->bound.limit)) {
                st_->refused = true;
                return TrySend::Full;
            }
            wake = st_->push_locked(std::forward<U>(value), w);
        }
        if (wake) wake->notify();
        return TrySend::Sent;
    }

    void release() noexcept {
        if (!st_) return;
        if (st_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(st_->mutex);
            st_->close_locked();
        }
        st_.reset();
    }

    std::shared_ptr<State> st_;
};

template <typename T>
class Channel<T>::Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // One more sending end (of a closed channel: one whose sends fail).
    Sender sender() const {
        st_->senders.fetch_add(1, std::memory_order_relaxed);
        return Channel<T>::adopt_sender(st_);
    }

    // The next item; nullopt once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> receive() const { return receive_on(st_); }
    // Waits until an item is queued (true) or the channel is closed and drained (false).
    boost::asio::awaitable<bool> wait_ready() const { return wait_ready_on(st_); }

    std::expected<T, TryReceiveError> try_receive() const {
        std::lock_guard lock(st_->mutex);
        if (!st_->items.empty()) return st_->pop_locked();
        return std::unexpected(st_->closed ? TryReceiveError::Closed : TryReceiveError::Empty);
    }

    // Moves up to `max` queued items to the end of `out`; returns how many.
    // Taken kTakenPerLock at a time, the lock let go in between: senders
    // wait for a few items' moves, not for a whole batch's, and none of them
    // spins out and sleeps in the kernel while a large batch is taken.
    std::size_t try_receive_many(std::vector<T>& out, std::size_t max) const {
        return receive_many(out, max, nullptr, nullptr);
    }
    // As try_receive_many, but takes at most `most_limited` items for which
    // `limited` holds, and stops before the next such item: the rest stay
    // queued and count against the channel's holds.
    std::size_t try_receive_many(std::vector<T>& out, std::size_t max, std::size_t most_limited,
                                 bool (*limited)(const T&)) const {
        return receive_many(out, max, limited, &most_limited);
    }

    // Names the Notify that every later send and the close notify (nullptr:
    // none); notifies it at once if something is queued or the channel closed.
    void notify_on_send(std::shared_ptr<Notify> notify) const {
        std::lock_guard lock(st_->mutex);
        st_->notify = std::move(notify);
        if (st_->notify && (!st_->items.empty() || st_->closed)) st_->notify->notify();
    }

    // Refuses further sends; queued items stay receivable.
    void close() const {
        std::lock_guard lock(st_->mutex);
        st_->close_locked();
    }
    // Closes the channel only if nothing is queued, so that nothing sent
    // before is left behind and every later send fails. False: items are
    // still queued.
    bool close_if_empty() const {
        std::lock_guard lock(st_->mutex);
        if (!st_->items.empty()) return false;
        st_->close_locked();
        return true;
    }
    bool is_closed() const {
        std::lock_guard lock(st_->mutex);
        return st_->closed;
    }
    std::size_t size() const {
        std::lock_guard lock(st_->mutex);
        return st_->items.size();
    }
    std::size_t capacity() const noexcept { return st_->capacity; }
    // Whether a try_send or push_past_capacity found the channel full (by
    // count or by bytes) since the last call: its sender may have put the
    // value elsewhere.
    bool take_refused() const {
        std::lock_guard lock(st_->mutex);
        return std::exchange(st_->refused, false);
    }

private:
    friend class Channel<T>;
    explicit Receiver(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}

    std::size_t receive_many(std::vector<T>& out, std::size_t max, bool (*limited)(const T&),
                             std::size_t* most_limited) const {
        // A limited take may stop early: its room grows as it takes.
        if (!limited) out.reserve(out.size() + std::min(max, st_->depth.load(std::memory_order_relaxed)));
        std::size_t taken = 0;
        while (taken < max) {
            const std::size_t most = std::min(max - taken, kTakenPerLock);
            std::size_t got = 0;
            {
                std::lock_guard lock(st_->mutex);
                got = st_->pop_many_locked(out, most, limited, most_limited);
            }
            taken += got;
            if (got < most) break;
        }
        return taken;
    }

    void release() noexcept {
        if (!st_) return;
        {
            std::lock_guard lock(st_->mutex);
            st_->close_locked();
        }
        st_.reset();
    }

    std::shared_ptr<State> st_;
};

template <typename T>
boost::asio::awaitable<bool> Channel<T>::send_on(std::shared_ptr<State> st, T value) {
    for (;;) {
        detail::WaitNode node(st->senders_waiting, st->mutex);
        bool sent = false;
        std::shared_ptr<Notify> wake;
        {
            std::lock_guard lock(st->mutex);
            if (st->closed) co_return false;
            if (st->items.size() < st->capacity && st->admit_locked(st->weight(value), st->bound.limit)) {
                wake = st->push_locked(std::move(value), st->weight(value));
                sent = true;
            } else {
                st->senders_waiting.link(node);
            }
        }
        if (sent) {
            if (wake) wake->notify();
            co_return true;
        }
        co_await detail::park(node);
    }
}

template <typename T>
boost::asio::awaitable<std::optional<T>> Channel<T>::receive_on(std::shared_ptr<State> st) {
    for (;;) {
        detail::WaitNode node(st->receivers, st->mutex);
        {
            std::lock_guard lock(st->mutex);
            if (!st->items.empty()) co_return st->pop_locked();
            if (st->closed) co_return std::nullopt;
            st->receivers.link(node);
        }
        co_await detail::park(node);
    }
}

template <typename T>
boost::asio::awaitable<bool> Channel<T>::wait_ready_on(std::shared_ptr<State> st) {
    for (;;) {
        detail::WaitNode node(st->receivers, st->mutex);
        {
            std::lock_guard lock(st->mutex);
            if (!st->items.empty()) co_return true;
            if (st->closed) co_return false;
            st->receivers.link(node);
        }
        co_await detail::park(node);
    }
}

template <typename T>
boost::asio::awaitable<void> Channel<T>::wait_drained_on(std::shared_ptr<State> st) {
    for (;;) {
        detail::WaitNode node(st->drain_waiting, st->mutex);
        {
            std::lock_guard lock(st->mutex);
            if (st->closed || st->drained_locked()) co_return;
            st->drain_waiting.link(node);
        }
        co_await detail::park(node);
    }
}

}  // namespace quenlo::runtime
