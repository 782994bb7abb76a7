#pragma once
// A growable FIFO ring buffer: the queue of a bounded channel, and of the
// messages a connection holds back for lack of quota. Empty and never used, it
// holds no storage at all; storage grows by doubling (an allocation only when
// it grows, never per element) and is given back once the queue drains, so an
// idle connection does not keep the memory of its worst burst.
//
// Thread safety: none; the owner guards it (a channel with its mutex).

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace quenlo::runtime {

template <typename T>
class Ring {
    static_assert(std::is_nothrow_move_constructible_v<T>, "channel elements must be nothrow-movable");

public:
    // Storage above this many slots is released when the ring drains.
    static constexpr std::size_t kKeepSlots = 64;

    Ring() = default;
    ~Ring() { release(); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t slots() const noexcept { return cap_; }

    template <typename U>
    void push_back(U&& value) {
        if (size_ == cap_) grow();
        std::construct_at(data_ + ((head_ + size_) & (cap_ - 1)), std::forward<U>(value));
        ++size_;
    }

    // The oldest element; the ring must not be empty.
    T& front() noexcept { return data_[head_]; }

    T pop_front() noexcept {
        T* slot = data_ + head_;
        T value(std::move(*slot));
        std::destroy_at(slot);
        head_ = (head_ + 1) & (cap_ - 1);
        if (--size_ == 0) {
            head_ = 0;
            if (cap_ > kKeepSlots) release();
        }
        return value;
    }

private:
    void grow() {
        const std::size_t cap = cap_ == 0 ? 4 : cap_ * 2;
        T* data = std::allocator<T>().allocate(cap);
        for (std::size_t i = 0; i < size_; ++i) {
            T* from = data_ + ((head_ + i) & (cap_ - 1));
            std::construct_at(data + i, std::move(*from));
            std::destroy_at(from);
        }
        if (data_ != nullptr) std::allocator<T>().deallocate(data_, cap_);
        data_ = data;
        cap_ = cap;
        head_ = 0;
    }

    void release() noexcept {
        while (size_ != 0) {
            std::destroy_at(data_ + head_);
            head_ = (head_ + 1) & (cap_ - 1);
            --size_;
        }
        if (data_ != nullptr) std::allocator<T>().deallocate(data_, cap_);
        data_ = nullptr;
        cap_ = 0;
        head_ = 0;
    }

    T* data_ = nullptr;
    std::size_t cap_ = 0;  // zero or a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quenlo::runtime
