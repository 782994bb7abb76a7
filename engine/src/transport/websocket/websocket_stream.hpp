#pragma once
// The byte-stream face of an upgraded WebSocket (over TCP or TLS), behind
// Transport's WebSocket kind, for the broker's accepted WebSocket
// connections and the engine client's outgoing ones. Included only by the
// .cpp that completes the upgrade on each side.
//
// Reading: each binary message is kept whole in `pending_` and handed out in
// the reader's pieces; the next message is read only when it is used up.
//   binary message, empty     skipped (an empty message is not the end of the stream)
//   text message              ERROR "[MQTT-6.0.0-1] received text frame on MQTT
//                             WebSocket, closing"; Io "MQTT control packets must
//                             use binary frames"
//   close frame, TCP end      end of stream (0), like a TCP EOF
//   any other error           Io with the library's text and its cause
//                             (transport/stream_error.hpp)
//   anything after the end    Io "WebSocket stream ended", cause EndOfStream
// Ping and pong are answered and dropped by the WebSocket layer itself.
// Size limits: a frame above `max_frame_size` or a message above
// `max_message_size` fails the read with the layer's size-limit text. The
// layer checks a single limit, on the message read so far plus the next
// frame's length, as it takes each frame header; the message is therefore
// read a frame at a time, and before each read that limit is moved to what
// has arrived plus one frame (never past the message limit).
// Writing: the runs of one write become one binary message.
//
// One read and one write may be outstanding together, from the owning
// connection's strand.

#include "transport/websocket/erased_layer.hpp"
#include "error/mqtt_error.hpp"
#include "log/log.hpp"
#include "transport/transport.hpp"
#include "transport/stream_error.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::transport::websocket {

class WebSocketStream final : public transport::ByteStream {
public:
    using Ws = boost::beast::websocket::stream<ErasedLayer>;

    // `keep_alive` holds whatever the next layer needs to outlive it (the TLS
    // server configuration).
    // The limits are those of the listener; none means no limit.
    WebSocketStream(std::unique_ptr<Ws> ws, std::string peer, std::shared_ptr<const void> keep_alive,
                    std::optional<std::size_t> max_frame_size, std::optional<std::size_t> max_message_size)
        : ws_(std::move(ws)),
          peer_(std::move(peer)),
          keep_alive_(std::move(keep_alive)),
          max_frame_size_(max_frame_size),
          max_message_size_(max_message_size) {
        ws_->binary(true);
    }

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        namespace asio = boost::asio;
        namespace websocket = boost::beast::websocket;
        while (pending_.size() == 0) {
            if (ended_) co_return fail(MqttError::io("WebSocket stream ended", IoCause::EndOfStream));
            boost::system::error_code ec;
            do {
                ws_->read_message_max(limit_after(pending_.size()));
                co_await ws_->async_read_some(pending_, 0, asio::redirect_error(asio::use_awaitable, ec));
            } while (!ec && !ws_->is_message_done());
            // A TLS truncation under the WebSocket is not an end here: the
            // peer owes a close frame.
            if (ec == websocket::error::closed || ec == asio::error::eof) {
                ended_ = true;
                co_return std::size_t{0};
            }
            if (ec) {
                ended_ = true;
                pending_.clear();
                co_return fail(transport::stream_error(ec));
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
        if (ec) co_return fail(transport::stream_error(ec));
        co_return Result<void>{};
    }

    void close() override {
        ws_->next_layer().close();
    }

    std::string peer_address() const override { return peer_; }

private:
    // The layer's message limit for the next frame of a message of which
    // `received` bytes have arrived; 0 is no limit.
    std::size_t limit_after(std::size_t received) const {
        std::size_t limit = 0;
        if (max_frame_size_) {
            limit = received + std::min(*max_frame_size_, std::numeric_limits<std::size_t>::max() - received);
        }
        if (max_message_size_ && (limit == 0 || *max_message_size_ < limit)) limit = *max_message_size_;
        return limit;
    }

    std::unique_ptr<Ws> ws_;
    std::string peer_;
    std::shared_ptr<const void> keep_alive_;
    boost::beast::flat_buffer pending_;
    std::vector<std::uint8_t> joined_;
    bool ended_ = false;
    std::optional<std::size_t> max_frame_size_;
    std::optional<std::size_t> max_message_size_;
};

}  // namespace quenlo::transport::websocket
