#pragma once
// An optional value kept on the heap: one pointer in its owner. For a member
// that is large and mostly absent (a CONNECT's will), which would otherwise
// make every packet the size of the largest one: a packet is kept by value in
// read-ahead queues and in coroutine frames all through the broker.
//
//   HeapOptional<WillMessage> will;          // empty
//   will = WillMessage{...};                  // holds a copy on the heap
//   if (will) use(will->topic);
//
// It reads as std::optional does (bool, *, ->, value(), == with a value or
// nullopt), copies deeply, and moves the pointer.

#include <memory>
#include <optional>
#include <utility>

namespace quenlo::codec {

template <typename T>
class HeapOptional {
public:
    HeapOptional() = default;
    HeapOptional(std::nullopt_t) noexcept {}
    HeapOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}
    HeapOptional(const std::optional<T>& value) : value_(value ? std::make_unique<T>(*value) : nullptr) {}
    HeapOptional(const HeapOptional& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    HeapOptional(HeapOptional&&) noexcept = default;

    HeapOptional& operator=(const HeapOptional& other) {
        if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
        return *this;
    }
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(std::nullopt_t) noexcept {
        value_.reset();
        return *this;
    }
    HeapOptional& operator=(T value) {
        value_ = std::make_unique<T>(std::move(value));
        return *this;
    }
    HeapOptional& operator=(const std::optional<T>& value) {
        value_ = value ? std::make_unique<T>(*value) : nullptr;
        return *this;
    }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    T& operator*() noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    T* operator->() noexcept { return value_.get(); }
    const T* operator->() const noexcept { return value_.get(); }
    const T& value() const {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    void reset() noexcept { value_.reset(); }

    friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    }
    friend bool operator==(const HeapOptional& a, std::nullopt_t) noexcept { return !a; }
    friend bool operator==(const HeapOptional& a, const T& b) { return a && *a == b; }

private:
    std::unique_ptr<T> value_;
};

}  // namespace quenlo::codec
