#pragma once
// Immutable, reference-counted byte runs: the way a decoded packet refers to
// the bytes it was read from without copying them, and the way one message
// body is shared by every subscriber, the retained store and the writers.
//
//   SharedBytes block = SharedBytes::copy_of(bytes);   // one allocation
//   SharedBytes body  = block.slice(5, 20);            // no allocation: same block
//
// A slice keeps its whole block alive, and knows how large that block is
// (`block_size`). Holders that keep a small slice of a large block for long
// (retained messages, queues, a backed-up subscriber's channel) call
// `compacted()` to move it into a buffer of its own.
//
// Thread safety: a SharedBytes value is immutable; copies may be used and
// destroyed on any thread (the count is atomic).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quenlo::codec {

class SharedBytes {
public:
    SharedBytes() = default;

    // A new block holding a copy of the bytes.
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
    static SharedBytes copy_of(std::string_view text);
    // A view into a block of `block_size` bytes owned by `owner` (which keeps
    // it alive); 0: the view is the whole block.
    SharedBytes(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data, std::size_t size,
                std::size_t block_size = 0)
        : owner_(std::move(owner)), data_(data), size_(size), block_size_(block_size ? block_size : size) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    // The bytes this run keeps alive: its block's size (0 when empty).
    std::size_t block_size() const { return owner_ ? block_size_ : 0; }

    // Bytes [offset, offset + length) of this run, sharing its block.
    SharedBytes slice(std::size_t offset, std::size_t length) const {
        return SharedBytes(owner_, data_ + offset, length, block_size_);
    }
    // This run in a block of its own, exactly its size.
    SharedBytes compacted() const { return copy_of(span()); }
    // The block this run keeps alive, as an identity (null: none).
    const void* block_id() const { return owner_.get(); }
    // True when both refer to the same block (tests of zero-copy paths).
    bool shares_block_with(const SharedBytes& other) const {
        return owner_ && owner_ == other.owner_;
    }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }

private:
    std::shared_ptr<const std::uint8_t[]> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t block_size_ = 0;
};

// A UTF-8 text held as SharedBytes: topics and property strings of decoded
// packets point into the read buffer like payloads do. Converts to
// std::string_view; compares with text.
class SharedString {
public:
    SharedString() = default;
    SharedString(const char* text) : bytes_(SharedBytes::copy_of(std::string_view(text))) {}
    SharedString(std::string_view text) : bytes_(SharedBytes::copy_of(text)) {}
    SharedString(const std::string& text) : bytes_(SharedBytes::copy_of(std::string_view(text))) {}
    // Adopts bytes already known to be valid UTF-8.
    static SharedString from_bytes(SharedBytes bytes) {
        SharedString s;
        s.bytes_ = std::move(bytes);
        return s;
    }

    std::string_view view() const { return bytes_.view(); }
    operator std::string_view() const { return bytes_.view(); }
    std::string str() const { return std::string(bytes_.view()); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const SharedBytes& bytes() const { return bytes_; }
    SharedString compacted() const { return from_bytes(bytes_.compacted()); }

    friend bool operator==(const SharedString& a, const SharedString& b) { return a.view() == b.view(); }
    friend bool operator==(const SharedString& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SharedString& a, const char* b) { return a.view() == std::string_view(b); }
    friend bool operator==(const SharedString& a, const std::string& b) { return a.view() == b; }
    friend auto operator<=>(const SharedString& a, const SharedString& b) { return a.view() <=> b.view(); }

private:
    SharedBytes bytes_;
};

}  // namespace quenlo::codec
