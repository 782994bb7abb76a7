#include "transport/packet_io/read_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "codec/compact.hpp"

namespace quenlo::transport::packet_io {

std::uint32_t ReadBuffer::narrow(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("read buffer larger than 4 GiB");
    return static_cast<std::uint32_t>(n);
}

std::span<std::uint8_t> ReadBuffer::prepare(std::size_t n) {
    if (capacity_ - end_ >= n) return {block_.get() + end_, capacity_ - end_};
    const std::size_t held = size();
    // Nobody else holds a slice of this block: its front can be reused.
    if (block_ && block_.use_count() == 1 && capacity_ - held >= n) {
        if (held) std::memmove(block_.get(), block_.get() + begin_, held);
    } else {
        // Geometric growth keeps the copying of one large packet linear.
        const std::uint32_t capacity = narrow(std::max({std::size_t{block_size_}, held + n, 2 * held}));
        auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
        if (held) std::memcpy(fresh.get(), block_.get() + begin_, held);
        block_ = std::move(fresh);
        capacity_ = capacity;
    }
    begin_ = 0;
    end_ = static_cast<std::uint32_t>(held);
    return {block_.get() + end_, capacity_ - end_};
}

void ReadBuffer::append(std::span<const std::uint8_t> bytes) {
    auto room = prepare(bytes.size());
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

void ReadBuffer::release_block() {
    block_.reset();
    capacity_ = 0;
    begin_ = 0;
    end_ = 0;
}

std::span<std::uint8_t> ReadBuffer::shared_tail() {
    if (!empty() || !block_ || block_.use_count() == 1) return {};
    return {block_.get() + end_, capacity_ - end_};
}

std::span<std::uint8_t> ReadBuffer::prepare_idle() {
    release_block();
    if (!idle_) idle_ = std::make_unique_for_overwrite<std::array<std::uint8_t, kIdleRoom>>();
    return *idle_;
}

void ReadBuffer::commit_idle(std::size_t n) { append_idle(std::span<const std::uint8_t>(idle_->data(), n)); }

void ReadBuffer::append_idle(std::span<const std::uint8_t> bytes) {
    release_block();
    const std::size_t n = bytes.size();
    if (n == 0) return;
    const std::uint32_t capacity = narrow(n >= kIdleRoom ? std::max(std::size_t{block_size_}, n) : n);
    block_ = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
    std::memcpy(block_.get(), bytes.data(), n);
    capacity_ = capacity;
    end_ = static_cast<std::uint32_t>(n);
}

codec::SharedBytes ReadBuffer::split_front(std::size_t n) {
    // A packet much smaller than a block grown for a larger one gets bytes of
    // its own: what it carries may wait long for a slow subscriber, and would
    // keep the whole block alive. Blocks of the standard size are shared as
    // they are: copying every small packet would cost every message.
    if (capacity_ > block_size_ && capacity_ > codec::kPinFactor * n) {
        codec::SharedBytes own = codec::SharedBytes::copy_of(std::span<const std::uint8_t>(block_.get() + begin_, n));
        begin_ += static_cast<std::uint32_t>(n);
        return own;
    }
    codec::SharedBytes out(block_, block_.get() + begin_, n, capacity_);
    begin_ += static_cast<std::uint32_t>(n);
    return out;
}

}  // namespace quenlo::transport::packet_io
