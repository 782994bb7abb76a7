#pragma once
// ErasedLayer over one concrete carrier. Included by the .cpp that wraps each
// carrier (the broker's accept_websocket_tcp.cpp and accept_websocket_tls.cpp,
// the engine client's open_websocket.cpp); one that wraps a TLS stream also
// includes boost/beast/websocket/ssl.hpp for the TLS stream's teardown.

#include "transport/websocket/erased_layer.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quenlo::transport::websocket {

template <typename Stream>
class ErasedLayerOver final : public ErasedLayer::Impl {
public:
    explicit ErasedLayerOver(Stream stream) : stream_(std::move(stream)) {}

    ErasedLayer::executor_type get_executor() override { return stream_.get_executor(); }

    void async_read_some(ReadRuns runs, TransferHandler handler) override {
        stream_.async_read_some(runs, std::move(handler));
    }

    void async_write_some(WriteRuns runs, TransferHandler handler) override {
        stream_.async_write_some(runs, std::move(handler));
    }

    void async_teardown(boost::beast::role_type role, TeardownHandler handler) override {
        // Bound to the stream's executor: the teardown posts its completion,
        // which an erased handler's own executor does not allow.
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream_, boost::asio::bind_executor(stream_.get_executor(), std::move(handler)));
    }

    void teardown(boost::beast::role_type role, boost::system::error_code& ec) override {
        using boost::beast::websocket::teardown;
        teardown(role, stream_, ec);
    }

    void close() override {
        boost::system::error_code ignored;
        auto& socket = boost::beast::get_lowest_layer(stream_);
        socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    Stream stream_;
};

template <typename Stream>
ErasedLayer erase_layer(Stream stream) {
    return ErasedLayer(std::make_unique<ErasedLayerOver<Stream>>(std::move(stream)));
}

}  // namespace quenlo::transport::websocket
