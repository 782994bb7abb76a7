#include "transport/tcp/tcp_stream.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/detail/task_strand.hpp"
#include "transport/read_wake.hpp"
#include "transport/endpoint_text.hpp"
#include "transport/stream_error.hpp"

namespace quenlo::transport::tcp {
namespace {

namespace asio = boost::asio;

// The socket and each of its pending waits keep its io_context's own
// executor in one pointer where the polymorphic executor takes seven: it
// counts for every idle connection.
using Socket = ContextSocket;

using Reactor = asio::detail::reactor;
static_assert(std::is_same_v<Reactor, asio::detail::epoll_reactor>,
              "the readiness wait below is written for Asio's epoll reactor");

// A wait for a socket to become readable that can cost no system call.
// Asio's own async_wait re-arms the descriptor in epoll (an epoll_ctl) every
// time, so that a socket with bytes already waiting is reported again. The
// reactor knows more: every event it takes for the socket marks the socket
// worth trying, and an operation that ends "done and exhausted" clears the
// mark. Started without the re-arm, this wait ends at once while the mark is
// set (an event came since the last wait ended) and otherwise waits for the
// next event; started with it, it waits as Asio's does. Either way its end
// clears the mark.
//
// Without the re-arm it is sound only after a read found the socket empty (a
// read that came back short, or with nothing) later than the last wait
// ended: bytes that arrive after such a read raise a new event, which either
// ends the pending wait or sets the mark for the next one, while bytes that
// came with an event an earlier wait took and that no read has taken since
// would raise none. The stream checks that (notify_when_readable).
class ReadableWait final : public asio::detail::reactor_op {
public:
    ReadableWait(std::shared_ptr<ReadWake> wake, std::uint32_t dropped)
        : reactor_op(boost::system::error_code(), &perform, &complete), wake_(std::move(wake)), dropped_(dropped) {}

private:
    static status perform(reactor_op*) { return done_and_exhausted; }

    // Runs at the top of the socket's thread, as the completion of any of
    // its operations: counts the wait, and wakes the connection unless the
    // wait was dropped by a move. Without an owner the io_context is being
    // destroyed with the wait still queued.
    static void complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
        std::unique_ptr<ReadableWait> self(static_cast<ReadableWait*>(base));
        if (!owner) return;
        const std::shared_ptr<ReadWake> wake = std::move(self->wake_);
        const std::uint32_t dropped = self->dropped_;
        self.reset();
        wake->completed.fetch_add(1, std::memory_order_release);
        if (wake->dropped.load(std::memory_order_acquire) != dropped) return;  // dropped by move_to
        wake->read_requested.store(false, std::memory_order_release);
        wake->wake.notify_in_place();
    }

    std::shared_ptr<ReadWake> wake_;
    std::uint32_t dropped_;
};

// The stream's socket, which can start a ReadableWait on its reactor.
class StreamSocket final : public Socket {
public:
    explicit StreamSocket(Socket&& socket) : Socket(std::move(socket)) {}
    StreamSocket& operator=(Socket&& socket) {
        Socket::operator=(std::move(socket));
        return *this;
    }

    // The wait's completion (or its cancellation by a close or a release)
    // runs on the socket's io_context.
    void wait_readable(std::unique_ptr<ReadableWait> wait, bool rearm) {
        auto& impl = impl_.get_implementation();
        Reactor& reactor = asio::use_service<Reactor>(get_executor().context());
        reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, wait.release(), /*is_continuation=*/false,
                         /*allow_speculative=*/!rearm);
    }
};

// Hands the descriptor of `from` to a new socket on `io`: it leaves `from`'s
// reactor (whose pending operations complete there, aborted) and joins
// `io`'s, with its number and its options. A socket that fails here was
// already broken: the new one is then closed, and reads and writes on it fail.
template <typename From>
Socket reassigned(From& from, asio::io_context& io) {
    Socket own(io);
    boost::system::error_code ec;
    const auto endpoint = from.local_endpoint(ec);
    if (ec) return own;
    const auto native = from.release(ec);
    if (ec) return own;
    own.assign(endpoint.protocol(), native, ec);
    if (ec) ::close(native);  // released from the old socket, taken by none
    return own;
}

Socket on_own_executor(asio::ip::tcp::socket socket) {
    asio::io_context* context = runtime::detail::io_context_of(socket.get_executor());
    if (!context) throw std::invalid_argument("TCP stream: the socket does not belong to an io_context");
    return reassigned(socket, *context);
}

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(Socket socket) : socket_(std::move(socket)) {
        boost::system::error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        // Synchronous reads and writes (see read_some, write_all) take what is
        // there or what fits and never wait.
        socket_.non_blocking(true, ignored);
    }

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        // Bytes already there are taken at once, for the reason write_all
        // gives; only an empty socket is waited for.
        auto ready = try_read_some(into);
        if (!ready) co_return fail(ready.error());
        if (*ready) co_return **ready;
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, ec));
        if (ec && stream_error_cause(ec) == IoCause::EndOfStream) co_return std::size_t{0};
        if (ec) co_return fail(stream_error(ec));
        co_return n;
    }

    bool waits_for_readiness() const override { return true; }

    Result<std::optional<std::size_t>> try_read_some(std::span<std::uint8_t> into) override {
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
        if (!ec) {
            if (n < into.size()) {
                read_dry();
            } else {
                dry_known_ = false;
            }
            return std::optional<std::size_t>{n};
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            read_dry();
            return std::optional<std::size_t>{};
        }
        if (stream_error_cause(ec) == IoCause::EndOfStream) return std::optional<std::size_t>{0};
        return fail(stream_error(ec));
    }

    void notify_when_readable(const std::shared_ptr<ReadWake>& wake) override {
        // The wait holds the wake, not the stream: one cancelled by close()
        // completes after the stream may be gone.
        // The completion runs at the top of the connection's own thread, so
        // the connection may take it in place (runtime/notify.hpp).
        if (wake->read_requested.exchange(true, std::memory_order_acq_rel)) return;
        const std::uint32_t dropped = wake->dropped.load(std::memory_order_relaxed);
        // Unless a read found the socket empty after the last wait ended
        // (read on another thread, perhaps, while that wait ended on this
        // one), bytes may be waiting that no event will announce again: the
        // wait re-arms the socket for them.
        const bool read_dry_since =
            dry_known_ && wake == wake_ && wake->completed.load(std::memory_order_acquire) == dry_at_;
        if (wake != wake_) wake_ = wake;
        socket_.wait_readable(std::make_unique<ReadableWait>(wake, dropped), /*rearm=*/!read_dry_since);
    }

    // The pending wait completes on the old reactor, aborted, and wakes no one.
    bool move_to(asio::io_context& io, ReadWake& pending) override {
        if (&socket_.get_executor().context() == &io) return true;
        dry_known_ = false;
        pending.dropped.fetch_add(1, std::memory_order_acq_rel);
        pending.read_requested.store(false, std::memory_order_release);
        socket_ = reassigned(socket_, io);
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        return socket_.is_open();
    }

    // What the socket takes at once goes out now. An asynchronous write
    // that completes at once still posts its completion, which wakes an
    // idle worker thread and moves the connection there: a costly hop
    // for every flush, on the path of every message.
    asio::awaitable<Result<void>> write_all(ConstBufferList buffers) override {
        auto written = try_write_some(buffers);
        if (!written) co_return fail(written.error());
        std::size_t skip = *written;
        while (!buffers.empty() && skip >= buffers.front().size()) {
            skip -= buffers.front().size();
            buffers = buffers.subspan(1);
        }
        if (buffers.empty()) co_return Result<void>{};
        std::vector<asio::const_buffer> rest;
        rest.reserve(buffers.size());
        for (const auto& b : buffers) rest.push_back(asio::buffer(b.data(), b.size()));
        rest.front() += skip;
        boost::system::error_code ec;
        co_await asio::async_write(socket_, rest, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(stream_error(ec));
        co_return Result<void>{};
    }

    Result<std::size_t> try_write_some(ConstBufferList buffers) override {
        // Most writes are a few runs (a packet; a PUBLISH head and payload).
        std::array<asio::const_buffer, 4> few;
        std::vector<asio::const_buffer> many;
        std::span<asio::const_buffer> runs;
        if (buffers.size() <= few.size()) {
            for (std::size_t i = 0; i < buffers.size(); ++i) few[i] = asio::buffer(buffers[i].data(), buffers[i].size());
            runs = std::span<asio::const_buffer>(few.data(), buffers.size());
        } else {
            many.reserve(buffers.size());
            for (const auto& b : buffers) many.push_back(asio::buffer(b.data(), b.size()));
            runs = many;
        }
        boost::system::error_code ec;
        const std::size_t written = socket_.write_some(runs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
        if (ec) return fail(stream_error(ec));
        return written;
    }

    void close() override {
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // The descriptor stays open (a close here could hand its number to a new
    // socket while the owner still writes to it): the peer is told the end,
    // and every read, write and wait on the socket ends at once.
    void cut() override {
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }

    // Asked of the socket rather than kept: it is wanted rarely, and an idle
    // connection should not carry it. Empty once the socket is closed.
    std::string peer_address() const override { return remote_endpoint_text(socket_); }

private:
    // A read found the socket empty: as of which completion of wake_'s waits.
    void read_dry() {
        if (!wake_) return;
        dry_at_ = wake_->completed.load(std::memory_order_acquire);
        dry_known_ = true;
    }

    StreamSocket socket_;
    // The wake of the last readiness request, and whether a read found the
    // socket empty since its waits had completed dry_at_ times.
    std::shared_ptr<ReadWake> wake_;
    std::uint32_t dry_at_ = 0;
    bool dry_known_ = false;
};

}  // namespace

Transport make_tcp_transport(ContextSocket socket) {
    return Transport(std::make_unique<TcpStream>(std::move(socket)), TransportKind::Tcp);
}

Transport make_tcp_transport(asio::ip::tcp::socket socket) { return make_tcp_transport(on_own_executor(std::move(socket))); }

}  // namespace quenlo::transport::tcp
