#include "transport/tls/tls_stream.hpp"

#include "transport/endpoint_text.hpp"
#include "transport/stream_error.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace quenlo::transport::tls {
namespace {

namespace asio = boost::asio;

class TlsStream final : public ByteStream {
public:
    TlsStream(std::shared_ptr<void> owner, TlsSocket& stream)
        : owner_(std::move(owner)), stream_(stream), peer_(remote_endpoint_text(stream.next_layer())) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        boost::system::error_code ec;
        const std::size_t n = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                               asio::redirect_error(asio::use_awaitable, ec));
        // A peer closing the TCP connection without close_notify is an
        // ordinary end too (see stream_error_cause).
        if (ec && stream_error_cause(ec) == IoCause::EndOfStream) co_return std::size_t{0};
        if (ec) co_return fail(stream_error(ec));
        co_return n;
    }

    asio::awaitable<Result<void>> write_all(ConstBufferList buffers) override {
        // One TLS record per write where possible: join the runs when they are
        // several (a PUBLISH head and its payload), so the peer gets one record.
        boost::system::error_code ec;
        if (buffers.size() == 1) {
            co_await asio::async_write(stream_, asio::buffer(buffers[0].data(), buffers[0].size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
        } else {
            std::size_t total = 0;
            for (const auto& b : buffers) total += b.size();
            joined_.clear();
            joined_.reserve(total);
            for (const auto& b : buffers) joined_.insert(joined_.end(), b.begin(), b.end());
            co_await asio::async_write(stream_, asio::buffer(joined_), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return fail(stream_error(ec));
        co_return Result<void>{};
    }

    void close() override {
        boost::system::error_code ignored;
        auto& tcp = stream_.next_layer();
        tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        tcp.close(ignored);
    }

    std::string peer_address() const override { return peer_; }

private:
    std::shared_ptr<void> owner_;
    TlsSocket& stream_;
    std::string peer_;
    std::vector<std::uint8_t> joined_;
};

}  // namespace

std::unique_ptr<ByteStream> make_tls_stream(std::shared_ptr<void> owner, TlsSocket& stream) {
    return std::make_unique<TlsStream>(std::move(owner), stream);
}

}  // namespace quenlo::transport::tls
