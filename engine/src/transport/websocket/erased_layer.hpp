#pragma once
// The byte stream under a WebSocket, with its type erased: a plain TCP socket
// or a TLS stream look the same to the WebSocket and HTTP code, so that code
// is compiled once (the broker's upgrade.cpp, the engine client's
// open_websocket.cpp) instead of once per carrier.
//
//   ErasedLayer layer = erase_layer(std::move(tcp_socket));   // erased_layer_over.hpp
//   websocket::stream<ErasedLayer> ws(std::move(layer));
//
// Each operation costs one virtual call and hands its completion handler over
// as an any_completion_handler (which keeps the handler's executor, allocator
// and cancellation slot). A read or write takes at most kMaxRuns byte runs of
// the buffer sequence it is given; a partial transfer is what read_some and
// write_some may always do, so callers already loop.
//
// Thread safety: none; owned by one connection task, like the stream it wraps.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <memory>

namespace quenlo::transport::websocket {

// The first runs of a buffer sequence, as a buffer sequence of its own.
template <typename Buffer>
struct BufferRuns {
    static constexpr std::size_t kMaxRuns = 16;

    template <typename Sequence>
    static BufferRuns take(const Sequence& sequence) {
        BufferRuns runs;
        for (auto it = boost::asio::buffer_sequence_begin(sequence), end = boost::asio::buffer_sequence_end(sequence);
             it != end && runs.count < kMaxRuns; ++it) {
            Buffer b(*it);
            if (b.size() != 0) runs.items[runs.count++] = b;
        }
        return runs;
    }

    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }

    std::array<Buffer, kMaxRuns> items{};
    std::size_t count = 0;
};

using ReadRuns = BufferRuns<boost::asio::mutable_buffer>;
using WriteRuns = BufferRuns<boost::asio::const_buffer>;
using TransferHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class ErasedLayer {
public:
    using executor_type = boost::asio::any_io_executor;

    // What each carrier implements (erased_layer_over.hpp).
    class Impl {
    public:
        virtual ~Impl() = default;
        virtual executor_type get_executor() = 0;
        virtual void async_read_some(ReadRuns runs, TransferHandler handler) = 0;
        virtual void async_write_some(WriteRuns runs, TransferHandler handler) = 0;
        // The carrier's WebSocket closing handshake below the WebSocket layer
        // (TLS close_notify, TCP shutdown), then the socket closed.
        virtual void async_teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
        virtual void teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
        // Shuts the socket down both ways and closes it; never fails.
        virtual void close() = 0;
    };

    explicit ErasedLayer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

    executor_type get_executor() { return impl_->get_executor(); }

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Impl* impl, ReadRuns runs) { impl->async_read_some(runs, std::move(handler)); }, token,
            impl_.get(), ReadRuns::take(buffers));
    }

    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Impl* impl, WriteRuns runs) { impl->async_write_some(runs, std::move(handler)); }, token,
            impl_.get(), WriteRuns::take(buffers));
    }

    void close() { impl_->close(); }

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Found by the WebSocket layer through argument-dependent lookup: the closing
// handshake's teardown, and the close when a WebSocket time-out passes.
inline void beast_close_socket(ErasedLayer& layer) { layer.close(); }

inline void teardown(boost::beast::role_type role, ErasedLayer& layer, boost::system::error_code& ec) {
    layer.impl().teardown(role, ec);
}

template <typename Handler>
void async_teardown(boost::beast::role_type role, ErasedLayer& layer, Handler&& handler) {
    layer.impl().async_teardown(role, TeardownHandler(std::forward<Handler>(handler)));
}

}  // namespace quenlo::transport::websocket
