#pragma once
// The byte-stream face of an upgraded WebSocket (over TCP or TLS), behind
// BrokerTransport's WebSocket kind. Included only by the upgrade .cpp files.
//
// Reading: each binary message is kept whole in `pending_` and handed out in
// the reader's pieces; the next message is read only when it is used up.
//   binary message, empty     skipped (an empty message is not the end of the stream)
//   text message              ERROR "[MQTT-6.0.0-1] received text frame on MQTT
//                             WebSocket, closing"; Io "MQTT control packets must
//                             use binary frames"
//   close frame, TCP end      end of stream (0), like a TCP EOF
//   any other error           Io with the library's text
//   anything after the end    Io "WebSocket stream ended"
// Ping and pong are answered and dropped by the WebSocket layer itself.
// Writing: the runs of one write become one binary message.
//
// One read and one write may be outstanding together, from the owning
// connection's strand.

#include "error/mqtt_error.hpp"
#include "log/log.hpp"
#include "transport/broker_transport.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quenlo::broker::websocket_server::detail {

template <typename NextLayer>
class WebSocketStream final : public transport::BrokerStream {
public:
    using Ws = boost::beast::websocket::stream<NextLayer>;

    // `keep_alive` holds whatever the next layer needs to outlive it (the TLS
    // server configuration).
    WebSocketStream(std::unique_ptr<Ws> ws, std::string peer, std::shared_ptr<const void> keep_alive)
        : ws_(std::move(ws)), peer_(std::move(peer)), keep_alive_(std::move(keep_alive)) {
        ws_->binary(true);
    }

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        namespace asio = boost::asio;
        namespace websocket = boost::beast::websocket;
        while (pending_.size() == 0) {
            if (ended_) co_return fail(MqttError::io("WebSocket stream ended"));
            boost::system::error_code ec;
            co_await ws_->async_read(pending_, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == websocket::error::closed || ec == asio::error::eof) {
                ended_ = true;
                co_return std::size_t{0};
            }
            if (ec) {
                ended_ = true;
                pending_.clear();
                co_return fail(io_error_to_mqtt_error(ec));
            }
            if (ws_->got_text()) {
                QLOG_ERROR("quenlo::broker::websocket_server",
                           "[MQTT-6.0.0-1] received text frame on MQTT WebSocket, closing");
                pending_.clear();
                co_return fail(MqttError::io("MQTT control packets must use binary frames"));
            }
        }
        const std::size_t n = std::min(into.size(), pending_.size());
        std::memcpy(into.data(), pending_.data().data(), n);
        pending_.consume(n);
        co_return n;
    }

    boost::asio::awaitable<Result<void>> write_all(transport::ConstBufferList buffers) override {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        if (buffers.size() == 1) {
            co_await ws_->async_write(asio::buffer(buffers[0].data(), buffers[0].size()),
                                      asio::redirect_error(asio::use_awaitable, ec));
        } else {
            joined_.clear();
            for (const auto& b : buffers) joined_.insert(joined_.end(), b.begin(), b.end());
            co_await ws_->async_write(asio::buffer(joined_), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return fail(io_error_to_mqtt_error(ec));
        co_return Result<void>{};
    }

    void close() override {
        boost::system::error_code ignored;
        auto& socket = boost::beast::get_lowest_layer(*ws_);
        socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket.close(ignored);
    }

    std::string peer_address() const override { return peer_; }

private:
    std::unique_ptr<Ws> ws_;
    std::string peer_;
    std::shared_ptr<const void> keep_alive_;
    boost::beast::flat_buffer pending_;
    std::vector<std::uint8_t> joined_;
    bool ended_ = false;
};

}  // namespace quenlo::broker::websocket_server::detail
