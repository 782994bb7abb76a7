/*
 * Joins two byte streams through a pair of channels, one for each direction. A write gathers its
 * buffers into one chunk and sends it; a read takes a chunk and hands it out in as many pieces as
 * the reader's buffer needs. What is left of a chunk stays in the reading end, shared by the
 * waiting and the non-waiting read.
 */
#include "transport/memory_stream.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/channel.hpp"
#include "transport/read_wake.hpp"

namespace quenlo::transport {
namespace {

using Chunk = std::vector<std::uint8_t>;
using ChunkChannel = runtime::Channel<Chunk>;

// One direction of the connection. Both streams hold it by shared_ptr, so the channel ends outlive
// whichever stream goes first.
struct Pipe {
    Pipe() : ends(ChunkChannel::create(1 << 20)) {}
    std::pair<ChunkChannel::Sender, ChunkChannel::Receiver> ends;
};

class MemoryStream final : public ByteStream {
public:
    MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, std::string peer)
        : in_(std::move(in)), out_(std::move(out)), peer_(std::move(peer)) {}
    ~MemoryStream() override { close(); }

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        // A new chunk is fetched only once the last one is used up; otherwise the leftover bytes
        // would be lost.
        if (offset_ == pending_.size()) {
            auto chunk = co_await in_->ends.second.receive();
            // A failed receive is reported as end of stream, a count of 0, not as an error.
            if (!chunk) co_return std::size_t{0};
            pending_ = std::move(*chunk);
            offset_ = 0;
        }
        co_return take_pending(into);
    }

    bool waits_for_readiness() const override { return true; }

    Result<std::optional<std::size_t>> try_read_some(std::span<std::uint8_t> into) override {
        if (offset_ == pending_.size()) {
            auto chunk = in_->ends.second.try_receive();
            if (!chunk) {
                // A count of 0 means the stream has ended, while the empty optional below means
                // nothing has arrived yet.
                if (chunk.error() == runtime::TryReceiveError::Closed) return std::optional<std::size_t>{0};
                return std::optional<std::size_t>{};
            }
            pending_ = std::move(*chunk);
            offset_ = 0;
        }
        return std::optional<std::size_t>{take_pending(into)};
    }

    void notify_when_readable(const std::shared_ptr<ReadWake>& wake) override {
        // The pointer aims at the member `wake` but shares ownership of the whole ReadWake, so
        // holding it keeps that object alive.
        in_->ends.second.notify_on_send(std::shared_ptr<runtime::Notify>(wake, &wake->wake));
    }

    boost::asio::awaitable<Result<void>> write_all(ConstBufferList buffers) override {
        auto written = try_write_some(buffers);
        if (!written) co_return fail(written.error());
        co_return Result<void>{};
    }

    // The pipe takes every write whole.
    Result<std::size_t> try_write_some(ConstBufferList buffers) override {
        Chunk chunk;
        for (const auto& b : buffers) chunk.insert(chunk.end(), b.begin(), b.end());
        const std::size_t size = chunk.size();
        // An empty chunk must not be sent: the other end would read it as 0 bytes, which means end
        // of stream.
        if (size == 0) return size;
        if (out_->ends.first.try_send(std::move(chunk)) != runtime::TrySend::Sent) {
            return fail(MqttError::io("Broken pipe (os error 32)"));
        }
        return size;
    }

    void close() override {
        // Closes this stream's end of both directions, so that the other side can neither go on
        // writing to it nor wait for more from it.
        in_->ends.second.close();
        out_->ends.first.close();
    }

    std::string peer_address() const override { return peer_; }

private:
    // Copies what `into` holds of the chunk being read.
    std::size_t take_pending(std::span<std::uint8_t> into) {
        // A chunk of 10 bytes read through a 4-byte buffer gives 4, 4 and 2; offset_ then equals
        // the size, and the next read fetches a new chunk.
        const std::size_t n = std::min(into.size(), pending_.size() - offset_);
        std::memcpy(into.data(), pending_.data() + offset_, n);
        offset_ += n;
        return n;
    }

    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
    std::string peer_;
    Chunk pending_;
    std::size_t offset_ = 0;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_memory_stream_pair(
    std::string broker_side_peer) {
    auto to_broker = std::make_shared<Pipe>();
    auto to_client = std::make_shared<Pipe>();
    // The pipes are crossed: what one end writes to is what the other reads from. The first stream
    // is the broker's end and reports the given peer address.
    return {std::make_unique<MemoryStream>(to_broker, to_client, std::move(broker_side_peer)),
            std::make_unique<MemoryStream>(to_client, to_broker, "broker")};
}

}  // namespace quenlo::transport
