/*
 * Buffers outgoing packets in wire order and hands them to the transport as one list of byte runs.
 * The append calls fill bytes_ and, for large payloads, refs_, whose offsets say where each
 * payload belongs. gather() weaves the two together and skips the sent_ bytes that earlier
 * flush_now() calls got through. Once everything is out, written() empties the buffers and updates
 * the counters; a partial flush_now() leaves it all in place for the next flush.
 */
#include "broker/client_handler/wire_writer.hpp"

#include "broker/stats/broker_stats.hpp"
#include "codec/encode.hpp"

namespace quenlo::broker::client_handler {

WireWriter::WireWriter(stats::BrokerStats* stats) : stats_(stats) {}

void WireWriter::release_idle(std::size_t keep) {
    // After a partial flush_now() the writer is not empty, so the unsent rest is kept.
    if (!empty()) return;
    if (bytes_.capacity() > keep) bytes_ = {};
    if (refs_.capacity() * sizeof(Ref) > keep) refs_ = {};
    if (gather_.capacity() * sizeof(gather_[0]) > keep) gather_ = {};
}

Result<void> WireWriter::append(const codec::Packet& packet) {
    if (const auto* publish = std::get_if<codec::PublishPacket>(&packet)) {
        // Taking the append_publish path gets the packet counted and a large payload referenced.
        // Without a limit the outcome cannot be TooLarge, so only the error matters.
        auto r = append_publish(*publish, std::nullopt);
        if (!r) return fail(r.error());
        return {};
    }
    return codec::encode(packet, version_, bytes_);
}

Result<std::size_t> WireWriter::publish_size(const codec::PublishPacket& publish) const {
    return codec::encoded_size(codec::Packet(publish), version_);
}

Result<WireWriter::PublishOutcome> WireWriter::append_publish(const codec::PublishPacket& publish,
                                                             std::optional<std::uint32_t> max_packet_size) {
    auto encoded = codec::EncodedPublish::encode(publish, version_);
    if (!encoded) return fail(encoded.error());
    // Checked before bytes_ is touched, so a refused PUBLISH leaves neither bytes nor counts
    // behind.
    if (max_packet_size && encoded->size() > *max_packet_size) return PublishOutcome::TooLarge;
    const auto head = encoded->head();
    bytes_.insert(bytes_.end(), head.begin(), head.end());
    append_payload(encoded->payload());
    return PublishOutcome::Buffered;
}

// Measures first, so the limit is checked before anything is encoded. Then bytes_ grows by exactly
// the head's size and the head is written in place at the old end.
Result<WireWriter::PublishOutcome> WireWriter::append_publish(const codec::PublishCopy& copy,
                                                             std::optional<std::uint32_t> max_packet_size) {
    auto sizes = codec::publish_sizes(copy, version_);
    if (!sizes) return fail(sizes.error());
    if (max_packet_size && sizes->packet > *max_packet_size) return PublishOutcome::TooLarge;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizes->head);
    codec::put_publish_head(copy, version_, *sizes, bytes_.data() + at);
    append_payload(copy.body.payload);
    return PublishOutcome::Buffered;
}

void WireWriter::append_payload(const codec::SharedBytes& payload) {
    if (payload.size() >= kCopyLimit) {
        // The offset is the end of bytes_ right after this PUBLISH's head; packets appended later
        // land behind it and so follow the payload on the wire.
        refs_.push_back(Ref{bytes_.size(), payload});
        referenced_bytes_ += payload.size();
    } else {
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    }
    ++pending_publishes_;
    pending_payload_bytes_ += payload.size();
}

void WireWriter::reset() {
    bytes_.clear();
    refs_.clear();
    referenced_bytes_ = 0;
    pending_publishes_ = 0;
    pending_payload_bytes_ = 0;
    sent_ = 0;
    // A burst may have grown the buffer far beyond the usual; give it back.
    if (bytes_.capacity() > 4 * kFlushThreshold) bytes_.shrink_to_fit();
}

// The spans point into bytes_ and the shared payloads, so nothing may be appended until the write
// using them has ended. With 16 bytes buffered, a payload of 100000 at offset 16 and 2 bytes after
// it, the runs are 16, 100000 and 2 long.
transport::ConstBufferList WireWriter::gather() {
    gather_.clear();
    std::size_t at = 0;
    for (const auto& ref : refs_) {
        if (ref.offset > at) gather_.emplace_back(bytes_.data() + at, ref.offset - at);
        gather_.push_back(ref.payload.span());
        at = ref.offset;
    }
    if (bytes_.size() > at) gather_.emplace_back(bytes_.data() + at, bytes_.size() - at);
    std::span<std::span<const std::uint8_t>> runs(gather_);
    // sent_ stays below the total, so runs cannot become empty here. In the example above, a sent_
    // of 5000 drops the run of 16 and cuts 4984 bytes off the payload.
    for (std::size_t skip = sent_; skip > 0;) {
        if (skip < runs.front().size()) {
            runs.front() = runs.front().subspan(skip);
            break;
        }
        skip -= runs.front().size();
        runs = runs.subspan(1);
    }
    return runs;
}

Result<void> WireWriter::written(const Result<void>& outcome) {
    // Saved first, because reset() zeroes both counts.
    const std::uint64_t publishes = pending_publishes_;
    const std::uint64_t payload_bytes = pending_payload_bytes_;
    reset();
    if (!outcome) return outcome;
    if (stats_ && publishes > 0) {
        stats_->messages_sent.fetch_add(publishes, std::memory_order_relaxed);
        stats_->publish_sent.fetch_add(publishes, std::memory_order_relaxed);
        // Payload bytes only; heads and control packets are left out.
        stats_->bytes_sent.fetch_add(payload_bytes, std::memory_order_relaxed);
    }
    return {};
}

boost::asio::awaitable<Result<void>> WireWriter::flush(transport::Transport& transport) {
    if (empty()) co_return Result<void>{};
    co_return written(co_await transport.write_and_flush(gather()));
}

Result<bool> WireWriter::flush_now(transport::Transport& transport) {
    if (empty()) return true;
    const transport::ConstBufferList runs = gather();
    auto taken = transport.try_write_some(runs);
    if (!taken) {
        reset();
        return fail(taken.error());
    }
    std::size_t left = 0;
    // The runs already exclude what earlier calls sent, so left is what remained before this try,
    // and sent_ adds up over repeated partial writes.
    for (const auto& run : runs) left += run.size();
    if (*taken < left) {
        sent_ += *taken;
        return false;
    }
    (void)written(Result<void>{});
    return true;
}

}  // namespace quenlo::broker::client_handler
