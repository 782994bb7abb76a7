/*
 * Runs MQTT client connections on an epoll loop, one thread per worker. Other threads hand in work
 * through a locked queue and an eventfd; connection state is touched only by the worker's thread,
 * or by the stopping thread after the join. Each pass of the loop handles socket events, then
 * connections left with unread input, then posted tasks, and last pumps the senders. A connection
 * goes from TCP connect through CONNACK and its SUBACKs to ready, and only then is its role asked
 * for messages. Sockets are edge-triggered, so the code itself must remember what is still
 * readable or writable.
 */
#include "reactor.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>

namespace vantrel::bench {

namespace {

// A connection's read buffer starts small and doubles while reads fill it, up
// to kReadChunk (beyond that only for a frame larger than the buffer): a 64 KiB
// zero-filled buffer for each of 20 000 idle clients cost the generator more
// time than the broker took to accept them.
constexpr std::size_t kFirstRead = 512;
constexpr std::size_t kReadChunk = 64 * 1024;
// Checked before each fill, so output may pass this mark by one packet.
constexpr std::size_t kOutHigh = 64 * 1024;
// Reads per readable connection before the others get their turn.
constexpr int kReadsPerTurn = 8;

}  // namespace

// The monotonic clock does not jump when the wall clock is set, and its readings can be compared
// between threads, which latency needs: one connection stamps a message and another subtracts.
std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

Worker::Worker() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the eventfd among the events; socket events carry their Conn. The
    // eventfd is level-triggered, so a task posted before start() still wakes the loop.
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
}

Worker::~Worker() {
    // The loop uses both descriptors until it is joined, so they may be closed only after this.
    stop();
    ::close(wake_);
    ::close(epoll_);
}

void Worker::start() { thread_ = std::thread([this] { loop(); }); }

void Worker::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    // An eventfd write takes exactly 8 bytes. It comes after the push: the other way round, the
    // loop could consume the wake-up, find the queue empty and sleep with the task in it. Several
    // posts may merge into one wake-up, since run_posted takes the whole queue.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void Worker::stop() {
    // Makes a second call, such as the destructor's after an explicit stop(), do nothing. Must not
    // be called on the worker's own thread, which cannot join itself.
    if (!thread_.joinable()) return;
    // Setting the flag from a task lets the tasks queued earlier run first. The loop finishes its
    // pass and then sees the flag.
    post([this] { stopping_.store(true); });
    thread_.join();
    for (auto& c : conns_) close_conn(*c, true);
    conns_.clear();
    senders_.clear();
}

// Returns the Conn even when opening failed; it is then closed and its role has already had
// on_failed. The role is not owned, may not be null, and must outlive the connection.
Conn* Worker::open(const sockaddr_in& address, ConnOptions options, Role* role) {
    auto owned = std::make_unique<Conn>(*this, std::move(options), role);
    Conn& c = *owned;
    // Held by unique_ptr so that the Conn keeps its address when the vector grows: epoll, senders_
    // and unread_ all store raw pointers to it.
    conns_.push_back(std::move(owned));
    c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd_ < 0) {
        fail(c, "socket");
        return &c;
    }
    const int one = 1;
    ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if ((ntohl(address.sin_addr.s_addr) >> 24) == 127) {
        // Loopback connections come from eight 127.0.0.x addresses in turn: a
        // broker's per-address limit (10 000 by default for vantrel) would
        // otherwise refuse most of a large idle crowd, and the refusals would
        // be counted as fast connects.
        static std::atomic<std::uint32_t> next_source{0};
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((127u << 24) | (1u + next_source.fetch_add(1) % 8));
        if (::bind(c.fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) < 0) {
            fail(c, "bind");
            return &c;
        }
    }
    if (::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
        fail(c, "connect");
        return &c;
    }
    epoll_event ev{};
    // Edge-triggered: an event reports a change, not a state. Reading must therefore go on until
    // EAGAIN or leave a note in unread_, and writing until EAGAIN clears writable_.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd_, &ev);
    // Only queued here; on_writable sends it once the TCP connection is up.
    wire::append_connect(c.out, c.options_.version, c.options_.client_id, c.options_.clean, c.options_.keep_alive);
    if (c.options_.sender) senders_.push_back(&c);
    return &c;
}

// Counts no failures and calls no role. It destroys the Conns, so it belongs in a posted task,
// which runs when no event or role callback still holds a pointer to one.
void Worker::abort_all() {
    for (auto& c : conns_) close_conn(*c, true);
    conns_.clear();
    senders_.clear();
    unread_.clear();
}

void Worker::run_posted() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Tasks run without the lock, so a task may itself call post(); what it adds runs in the
        // next pass.
        tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
}

void Worker::loop() {
    // A sleeping thread's time-out may overrun by its timer slack (50 µs by
    // default); a paced message would go out that late and the delay count
    // as the broker's latency.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    epoll_event events[512];
    while (!stopping_.load(std::memory_order_relaxed)) {
        // Sleep no longer than the next paced message; not at all while a sender
        // still has data due or a connection was left with unread input.
        std::uint64_t due = UINT64_MAX;
        bool busy = !unread_.empty();
        for (Conn* s : senders_) {
            if (!s->ready_ || !s->writable_ || s->closed()) continue;
            const std::uint64_t d = s->role_->next_due_ns();
            // Zero means the role can send at once. Output still pending on a writable socket also
            // needs another pump without sleeping.
            if (d == 0 || s->pending_out() > 0) {
                busy = true;
                break;
            }
            due = std::min(due, d);
        }
        timespec ts{};
        timespec* timeout = nullptr;
        if (busy) {
            // ts is still zero here, which makes the wait a mere poll. With no timeout set at all,
            // the wait lasts until an event comes.
            timeout = &ts;
        } else if (due != UINT64_MAX) {
            const std::uint64_t now = now_ns();
            const std::uint64_t wait = due > now ? due - now : 0;
            // A wait of 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
            ts.tv_sec = static_cast<time_t>(wait / 1'000'000'000ull);
            ts.tv_nsec = static_cast<long>(wait % 1'000'000'000ull);
            timeout = &ts;
        }
        const int n = ::epoll_pwait2(epoll_, events, 512, timeout, nullptr);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Conn*>(events[i].data.ptr);
            if (c == nullptr) {
                std::uint64_t v;
                // Resets the counter to zero; left unread, it would end every later wait at once.
                [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
                continue;
            }
            // Closed Conns stay in conns_ until stop() or abort_all(), so the pointer is still
            // valid to test.
            if (c->closed()) continue;
            // Writable goes first, so that a failed connect is reported with the socket's own
            // error and not as a failed read.
            if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) on_writable(*c);
            if (!c->closed() && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) on_readable(*c);
        }
        if (!unread_.empty()) {
            std::vector<Conn*> again;
            // on_readable may put a connection back on the list. Working on a swapped-out copy
            // keeps the iteration valid and leaves the rest for the next pass.
            again.swap(unread_);
            for (Conn* c : again) {
                if (!c->closed()) on_readable(*c);
            }
        }
        run_posted();
        const std::uint64_t now = now_ns();
        // Roles must not call open() from fill or on_write: it may append to senders_ while this
        // loop walks it.
        for (Conn* s : senders_) {
            if (s->ready_ && s->writable_ && !s->closed()) pump(*s, now);
        }
    }
}

void Worker::on_writable(Conn& c) {
    if (!c.tcp_up_) {
        // The first writable event only says that the non-blocking connect has finished; SO_ERROR
        // tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            fail(c, "connect");
            return;
        }
        c.tcp_up_ = true;
    }
    c.writable_ = true;
    flush(c);
}

// True only when everything was written. On false the socket is either full or already closed by
// fail, so callers must stop using it for this turn.
bool Worker::flush(Conn& c) {
    while (c.out_sent_ < c.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(c.fd_, c.out.data() + c.out_sent_, c.out.size() - c.out_sent_, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c.writable_ = false;
                return false;
            }
            if (errno == EINTR) continue;
            fail(c, "write");
            return false;
        }
        // After a partial write the rest follows from the offset: with 100 bytes queued and 60
        // taken, the next send starts at 60 with 40 left.
        c.out_sent_ += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_sent_ = 0;
    return true;
}

void Worker::pump(Conn& c, std::uint64_t now) {
    if (c.options_.one_per_write) {
        pump_one_by_one(c, now);
        return;
    }
    // A few rounds per turn so that one sender cannot starve the others.
    for (int round = 0; round < 4; ++round) {
        bool more = true;
        while (more && c.pending_out() < kOutHigh) more = c.role_->fill(c, now);
        if (c.pending_out() == 0) return;
        // Leaving after the last round with more due is fine: next_due_ns then returns 0 and the
        // loop does not sleep.
        if (!flush(c) || !more) return;
    }
}

void Worker::pump_one_by_one(Conn& c, std::uint64_t now) {
    // Whatever else is waiting (a PUBREL, say) goes first, on its own.
    if (c.pending_out() > 0 && !flush(c)) return;
    for (int round = 0; round < 4; ++round) {
        if (!c.role_->fill(c, now)) return;
        // Read anew for each message, after fill and right before the write, so the stamp leaves
        // out the time spent on earlier messages.
        now = now_ns();
        c.role_->on_write(c, now);
        if (!flush(c)) return;
    }
}

void Worker::on_readable(Conn& c) {
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        if (c.in_.empty()) {
            c.in_.resize(kFirstRead);
        } else if (c.in_.size() - c.in_len_ < c.in_.size() / 4) {
            // With 400 of 512 bytes held, 112 are free, less than 128, so the buffer doubles. This
            // also keeps the room above zero: a recv of zero bytes returns 0, which would be taken
            // for a close.
            c.in_.resize(c.in_.size() * 2);  // a frame larger than the buffer
        }
        const std::size_t room = c.in_.size() - c.in_len_;
        const ssize_t n = ::recv(c.fd_, c.in_.data() + c.in_len_, room, 0);
        if (n == 0) {
            fail(c, "closed by broker");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            fail(c, "read");
            return;
        }
        c.in_len_ += static_cast<std::size_t>(n);
        // The socket had more than fitted: read in larger pieces from now on.
        if (static_cast<std::size_t>(n) == room && c.in_.size() < kReadChunk) {
            c.in_.resize(std::min(kReadChunk, c.in_.size() * 2));
        }
        std::size_t pos = 0;
        while (true) {
            wire::Frame f;
            // Returns the bytes used, or 0 while the frame is incomplete. The loop handles each
            // complete frame before anything in the buffer moves, as a frame's body points into
            // it.
            const std::size_t used = wire::next_frame({c.in_.data() + pos, c.in_len_ - pos}, f);
            if (used == wire::kBroken) {
                fail(c, "broken packet");
                return;
            }
            if (used == 0) break;
            handle_frame(c, f);
            if (c.closed()) return;
            pos += used;
        }
        if (pos > 0) {
            // Brings an incomplete last frame to the front: after frames of 300 and 200 bytes in a
            // 512-byte read, 12 bytes move. The ranges may overlap, hence memmove.
            std::memmove(c.in_.data(), c.in_.data() + pos, c.in_len_ - pos);
            c.in_len_ -= pos;
        }
        // Input left in the socket raises no new edge, so the connection has to be remembered or
        // it might never be read again.
        if (turn == kReadsPerTurn - 1) unread_.push_back(&c);
    }
    // Acknowledgements gathered over all the turns go out together. If the socket is full, the
    // next writable event sends them.
    if (c.pending_out() > 0 && c.writable_) flush(c);
}

void Worker::handle_frame(Conn& c, const wire::Frame& f) {
    const int version = c.options_.version;
    switch (f.kind()) {
        case wire::kConnack: {
            if (f.size < 2 || f.body[1] != 0) {
                fail(c, "connection refused");
                return;
            }
            c.receive_maximum_ = wire::connack_receive_maximum(f, version);
            if (c.options_.subscriptions.empty()) {
                c.ready_ = true;
                c.role_->on_ready(c);
                return;
            }
            // Packet id 0 is not allowed in MQTT. Each filter gets a SUBSCRIBE of its own, so each
            // SUBACK carries a single code.
            std::uint16_t id = 1;
            for (const auto& [filter, qos] : c.options_.subscriptions) wire::append_subscribe(c.out, version, id++, filter, qos);
            c.subacks_left_ = c.options_.subscriptions.size();
            c.subscribed_at_ = now_ns();
            return;
        }
        case wire::kSuback: {
            // The code follows the 2-byte packet id and, in 5.0, at least one byte of property
            // length. A 3.1.1 body of 00 01 01 has size 3 and grants QoS 1; codes from 0x80 up are
            // refusals.
            const std::size_t codes = version == 5 ? 3 : 2;
            if (f.size <= codes || f.body[f.size - 1] >= 0x80) {
                fail(c, "subscription refused");
                return;
            }
            if (c.subacks_left_ > 0 && --c.subacks_left_ == 0) {
                c.ready_ = true;
                c.role_->on_ready(c);
            }
            return;
        }
        case wire::kPublish: {
            wire::Publish p;
            if (!wire::parse_publish(f, version, p)) {
                fail(c, "broken publish");
                return;
            }
            // May run before on_ready, since a broker may send matching messages ahead of the last
            // SUBACK.
            c.role_->on_publish(c, p);
            if (p.qos == 1) wire::append_ack(c.out, wire::kPuback, p.id);
            if (p.qos == 2) wire::append_ack(c.out, wire::kPubrec, p.id);
            return;
        }
        case wire::kPubrel:
            if (f.size >= 2) wire::append_ack(c.out, wire::kPubcomp, wire::get_u16(f.body));
            return;
        case wire::kPubrec:
            if (f.size >= 2) {
                // An acknowledgement with nothing after the packet id means success.
                const std::uint8_t reason = f.size > 2 ? f.body[2] : 0;
                // A refused QoS 2 message ends at the PUBREC [MQTT-4.3.3-4].
                if (reason < 0x80) wire::append_ack(c.out, wire::kPubrel, wire::get_u16(f.body));
                c.role_->on_ack(c, wire::kPubrec, wire::get_u16(f.body), reason);
            }
            return;
        case wire::kPuback:
        case wire::kPubcomp:
            if (f.size >= 2) c.role_->on_ack(c, f.kind(), wire::get_u16(f.body), f.size > 2 ? f.body[2] : 0);
            return;
        case wire::kDisconnect:
            fail(c, "disconnected by broker");
            return;
        default:
            return;
    }
}

// Closes before telling the role, so on_failed sees closed() as true. Callers must return without
// further use of the socket.
void Worker::fail(Conn& c, const char* why) {
    failures.fetch_add(1, std::memory_order_relaxed);
    close_conn(c, true);
    c.role_->on_failed(c, why);
}

void Worker::close_conn(Conn& c, bool reset) {
    if (c.fd_ < 0) return;
    if (reset) {
        // A zero linger time makes close send a reset, so the local port is not held in TIME_WAIT.
        linger l{1, 0};
        ::setsockopt(c.fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd_, nullptr);
    ::close(c.fd_);
    // Marks the Conn closed and makes a second close_conn harmless; the kernel may give the old
    // number to the next socket.
    c.fd_ = -1;
    c.writable_ = false;
}

}  // namespace vantrel::bench
