#pragma once
// Everything a connection sends, collected in order and written in as few
// system writes as possible: acknowledgements, PINGRESP, CONNACK and the
// PUBLISH packets drained from the outbound channel are appended during one
// pass of the connection task and go out in one gather write at its end (or
// as soon as 64 KiB have gathered).
//
// Small packets are copied into one byte buffer. A PUBLISH is encoded once
// into its few head bytes; a large payload is not copied but referenced
// (shared) and placed into the gather list between the buffered bytes before
// and after it.
//
//   writer.append(codec::PubackPacket{7});
//   writer.append_publish(publish, client_max_packet_size);   // may be refused as too large
//   co_await writer.flush(transport);                           // one write; counters after it
//
// PUBLISH packets are counted in BrokerStats only once the write that carried
// them has succeeded; a failed write drops what was buffered.
//
// Thread safety: none (one connection's task).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/encode.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "transport/transport.hpp"

namespace quenlo::broker::stats {
struct BrokerStats;
}

namespace quenlo::broker::client_handler {

class WireWriter {
public:
    // Written once this much has gathered. Every busy connection keeps a
    // buffer about this large (twice, as it grows): 64 KiB is over 600
    // small messages per write, and sixteen subscribers fed at full speed
    // keep 2 MB where they kept 8 MB at 256 KiB.
    static constexpr std::size_t kFlushThreshold = 64 * 1024;
    // Payloads at least this long are referenced, not copied.
    static constexpr std::size_t kCopyLimit = 2048;

    explicit WireWriter(stats::BrokerStats* stats = nullptr);

    void set_version(codec::ProtocolVersion version) { version_ = version; }
    void set_stats(stats::BrokerStats* stats) { stats_ = stats; }
    codec::ProtocolVersion version() const { return version_; }

    // Encodes a control packet (or a PUBLISH without the size check) after
    // what is buffered.
    Result<void> append(const codec::Packet& packet);

    enum class PublishOutcome { Buffered, TooLarge };
    // Encodes a PUBLISH; one whose encoding exceeds `max_packet_size` (the
    // client's Maximum Packet Size) is not buffered [MQTT-3.1.2-24].
    Result<PublishOutcome> append_publish(const codec::PublishPacket& publish,
                                          std::optional<std::uint32_t> max_packet_size);
    // append_publish for one subscriber's copy of a shared body, encoded
    // straight from the body.
    Result<PublishOutcome> append_publish(const codec::PublishCopy& copy, std::optional<std::uint32_t> max_packet_size);
    // The encoded size of a PUBLISH in this connection's form.
    Result<std::size_t> publish_size(const codec::PublishPacket& publish) const;

    std::size_t buffered() const { return bytes_.size() + referenced_bytes_; }
    bool empty() const { return bytes_.empty() && refs_.empty(); }
    bool over_threshold() const { return buffered() >= kFlushThreshold; }

    // Writes everything buffered in one gather write; then counts the
    // PUBLISH packets it carried. The buffer is empty afterwards either way.
    boost::asio::awaitable<Result<void>> flush(transport::Transport& transport);
    // What the stream takes at once: true when that was everything (as
    // flush() leaves it), false when the rest is still buffered for flush().
    Result<bool> flush_now(transport::Transport& transport);

    // Gives the buffers back while nothing is buffered: a connection about to
    // wait, perhaps for hours, keeps no memory for writing. A buffer of up to
    // `keep` bytes stays.
    void release_idle(std::size_t keep = 0);

private:
    struct Ref {
        std::size_t offset;  // position in bytes_ where the payload goes
        codec::SharedBytes payload;
    };

    void reset();
    // The gather list of what is buffered and not yet written.
    transport::ConstBufferList gather();
    // After a write that took everything, or failed.
    Result<void> written(const Result<void>& outcome);
    // After a PUBLISH's head: its payload, copied or referenced.
    void append_payload(const codec::SharedBytes& payload);

    stats::BrokerStats* stats_;
    codec::ProtocolVersion version_ = codec::ProtocolVersion::V5;
    std::vector<std::uint8_t> bytes_;
    std::vector<Ref> refs_;
    std::size_t referenced_bytes_ = 0;
    std::uint64_t pending_publishes_ = 0;
    std::uint64_t pending_payload_bytes_ = 0;
    std::vector<std::span<const std::uint8_t>> gather_;
    // Bytes at the front that flush_now has written already.
    std::size_t sent_ = 0;
};

}  // namespace quenlo::broker::client_handler
