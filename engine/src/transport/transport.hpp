#pragma once
// `Transport`: one MQTT connection's byte stream as the packet reader and
// writer see it, on either side (a connection the broker accepted, or one the
// engine client opened), whatever runs underneath (TCP, TLS and WebSocket
// implement `ByteStream` in their own files). The connection code is
// compiled once against this small interface; a virtual call per I/O
// operation is cheaper than one instantiation of the connection per stream.
//
// Owned by exactly one connection task; never shared.
//
// Design note for the connection task: do not wait for "a packet or a
// channel message, whichever comes first" with Asio's `||` operator over
// `read_packet` and a channel receive. When both complete in the same turn,
// the loser's result is thrown away: a packet already taken off the buffer,
// or a message already taken off the channel. Run one reader coroutine that
// loops on `read_packet` and posts each packet (or its error) into the
// connection's own event channel, and let the connection wait on that channel
// alone. Bytes read but not decoded stay in the ReadBuffer either way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

#include "error/mqtt_error.hpp"

namespace quenlo::transport {

struct ReadWake;

// A list of byte runs written as one gather write.
using ConstBufferList = std::span<const std::span<const std::uint8_t>>;

// The byte stream under one connection.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Reads at least one byte into `into`; 0 means the peer ended the stream.
    // Failures are Io errors carrying the system's text.
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
    // Writes every byte of every run, in order, and pushes them out.
    virtual boost::asio::awaitable<Result<void>> write_all(ConstBufferList buffers) = 0;
    // Writes what the stream takes without waiting, in order: the count of
    // bytes written (all, some or none). Streams that cannot tell write
    // nothing here; write_all writes for them.
    virtual Result<std::size_t> try_write_some(ConstBufferList /*buffers*/) { return std::size_t{0}; }
    // Closes the stream; pending operations end with an error. Idempotent.
    virtual void close() = 0;
    // Ends the connection from any thread, even while its owner reads or
    // writes on another: pending and later operations end with an error, and
    // the owner's close() still frees the stream. Streams that cannot do
    // that close (their owner runs on one thread).
    virtual void cut() { close(); }
    // "127.0.0.1:53422", or "" when unknown.
    virtual std::string peer_address() const = 0;

    // Streams that can tell when a read would not wait (plain TCP) let an
    // idle connection keep no read in flight, and so no buffer and no
    // coroutine: it reads with try_read_some and, when nothing is there,
    // asks to be notified. The others are read by a reader coroutine.
    virtual bool waits_for_readiness() const { return false; }
    // Reads what is there without waiting: the count read (0: the peer ended
    // the stream), or nullopt when nothing has arrived.
    virtual Result<std::optional<std::size_t>> try_read_some(std::span<std::uint8_t> /*into*/) {
        return std::optional<std::size_t>{};
    }
    // Notifies `wake` once a read would not wait (bytes, the end of the
    // stream or an error). Asking again while a request is pending adds none.
    virtual void notify_when_readable(const std::shared_ptr<ReadWake>& /*wake*/) {}
    // Serves the stream from `io`'s reactor from now on, when it can: its
    // readiness then completes on `io`'s thread. `pending`'s request, if any,
    // is dropped without a wake: ask again. On the owner's thread, with no
    // read or write in flight. False when the stream cannot move (it stays
    // where it was) or broke moving (its reads and writes fail from now on).
    virtual bool move_to(boost::asio::io_context& /*io*/, ReadWake& /*pending*/) { return false; }
};

enum class TransportKind : std::uint8_t { Tcp, Tls, WebSocket };

// "TCP", "TLS", "WebSocket" (WebSocket with or without TLS underneath).
std::string_view transport_kind_name(TransportKind kind);

class Transport {
public:
    Transport(std::unique_ptr<ByteStream> stream, TransportKind kind, bool client_certificate_verified = false,
                    std::vector<std::string> client_certificate_names = {})
        : stream_(std::move(stream)),
          kind_(kind),
          client_certificate_verified_(client_certificate_verified),
          client_certificate_names_(client_certificate_verified && !client_certificate_names.empty()
                                        ? std::make_unique<const std::vector<std::string>>(
                                              std::move(client_certificate_names))
                                        : nullptr) {}

    TransportKind kind() const { return kind_; }
    std::string_view kind_name() const { return transport_kind_name(kind_); }
    // True only for a TLS connection whose client presented a certificate
    // that the TLS layer verified.
    bool has_verified_client_certificate() const { return client_certificate_verified_; }
    // The names the verified client certificate carries (transport/certificate_names.hpp);
    // empty without one.
    const std::vector<std::string>& client_certificate_names() const;
    std::string peer_address() const { return stream_->peer_address(); }

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) {
        return stream_->read_some(into);
    }
    bool waits_for_readiness() const { return stream_->waits_for_readiness(); }
    Result<std::optional<std::size_t>> try_read_some(std::span<std::uint8_t> into) {
        return stream_->try_read_some(into);
    }
    void notify_when_readable(const std::shared_ptr<ReadWake>& wake) { stream_->notify_when_readable(wake); }
    bool move_to(boost::asio::io_context& io, ReadWake& pending) { return stream_->move_to(io, pending); }
    // Sends the bytes and pushes them out; Io errors carry the system's text.
    boost::asio::awaitable<Result<void>> write_and_flush(std::span<const std::uint8_t> bytes);
    // The same for a gather list (for example an EncodedPublish's buffers).
    boost::asio::awaitable<Result<void>> write_and_flush(ConstBufferList buffers) {
        return stream_->write_all(buffers);
    }
    // What the stream takes of them at once (ByteStream::try_write_some).
    Result<std::size_t> try_write_some(ConstBufferList buffers) { return stream_->try_write_some(buffers); }
    void close() { stream_->close(); }
    void cut() { stream_->cut(); }

private:
    std::unique_ptr<ByteStream> stream_;
    TransportKind kind_;
    bool client_certificate_verified_;
    // Made only for a verified certificate that names someone: most
    // connections have none, and each keeps this for its whole life.
    std::unique_ptr<const std::vector<std::string>> client_certificate_names_;
};

}  // namespace quenlo::transport
