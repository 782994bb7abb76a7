#pragma once
// The bytes a connection has received but not yet decoded.
//
// Reads append at the end (`prepare` + `commit`); the decoder takes whole
// packets off the front with `split_front`, which hands out a SharedBytes
// slice of the same block instead of copying. Bytes already handed out are
// never written again: when the block is full, the unread tail moves to a
// fresh block (or to the front of the same block, when no slice of it is
// alive any more), so a decoded PUBLISH stays valid however long it lives.
//
//   ReadBuffer buf;
//   auto space = buf.prepare(16384);   // read into space...
//   buf.commit(n);                      // ...n bytes arrived
//   SharedBytes packet = buf.split_front(len);
//
// While nothing is buffered, a read goes to a small room of the buffer's own
// instead (`prepare_idle` + `commit_idle`) and the block is let go: most
// connections are idle most of the time, and a 64 KiB block each would be most
// of their memory. Bytes that arrive there move to a block of their own size,
// or to a full-size block when they fill the room (more are likely waiting).
// An owner whose reads never wait reads into a scratch area of its thread
// instead (`append_idle`) and lets the room go (`release_idle_room`), unless
// slices of its block are still alive: it then reads on into the block's
// tail (`shared_tail`), so that a publisher whose messages wait for their
// subscribers keeps a few full blocks alive rather than many barely used.
//
// Thread safety: one owner (the connection's reader); the slices it hands out
// may travel to any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/shared_bytes.hpp"

namespace quenlo::transport::packet_io {

class ReadBuffer {
public:
    static constexpr std::size_t kDefaultBlockSize = 64 * 1024;

    explicit ReadBuffer(std::size_t block_size = kDefaultBlockSize) : block_size_(narrow(block_size)) {}

    std::span<const std::uint8_t> data() const { return {block_.get() + begin_, end_ - begin_}; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    // Bytes of the block held now (0: none).
    std::size_t capacity() const { return capacity_; }

    // Writable room for at least `n` more bytes after the buffered ones (the
    // span may be larger). Bytes written there count once committed.
    std::span<std::uint8_t> prepare(std::size_t n);
    void commit(std::size_t n) { end_ += static_cast<std::uint32_t>(n); }
    void append(std::span<const std::uint8_t> bytes);

    // Room for a read while the buffer is empty (made when first asked
    // for); the block is released.
    std::span<std::uint8_t> prepare_idle();
    // `n` bytes arrived in the room prepare_idle gave.
    void commit_idle(std::size_t n);
    // Bytes read elsewhere while the buffer was empty, kept as commit_idle
    // keeps those of its room (`bytes` the size of the room: more are likely waiting).
    void append_idle(std::span<const std::uint8_t> bytes);
    void release_idle_room() { idle_.reset(); }
    // The block's unwritten tail while nothing is buffered and slices handed
    // out keep the block alive anyway: a read there costs no memory, where a
    // read into a block of its own would keep one more block alive beside
    // this one. Empty when there is no such block.
    std::span<std::uint8_t> shared_tail();
    // Lets the block go while nothing is buffered (slices handed out keep
    // theirs alive on their own).
    void release_block();
    static constexpr std::size_t kIdleRoom = 256;

    // Removes the first `n` buffered bytes and returns them without a copy.
    codec::SharedBytes split_front(std::size_t n);
    // Removes the first `n` buffered bytes.
    void consume(std::size_t n) { begin_ += static_cast<std::uint32_t>(n); }

private:
    // Positions are kept in 32 bits (a connection keeps this while idle): a
    // block is never larger than a few maximum-size packets. Throws
    // std::length_error past 4 GiB.
    static std::uint32_t narrow(std::size_t n);

    std::shared_ptr<std::uint8_t[]> block_;
    std::unique_ptr<std::array<std::uint8_t, kIdleRoom>> idle_;
    std::uint32_t capacity_ = 0;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
    std::uint32_t block_size_;
};

}  // namespace quenlo::transport::packet_io
