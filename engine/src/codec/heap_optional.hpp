#pragma once
// An optional value kept on the heap: one pointer in its owner. For a
// record that holds one of a type its header only declares (the header
// compiles without the value's definition, and only code that makes, reads,
// copies or compares the value needs that), and for a member that is large
// and mostly absent (a CONNECT's will, which would otherwise make every
// packet the size of the largest one). Reads like std::optional; copies copy
// the value.
//
//   struct JwtConfig;                          // declared only
//   struct AuthConfig { HeapOptional<JwtConfig> jwt_config; ... };
//   if (auth.jwt_config) use(*auth.jwt_config);
//   auth.jwt_config = JwtConfig{...};
//
// A record holding one of an incomplete type declares its copy, move,
// destruction and comparison and defines them where the value's type is
// complete.

#include <memory>
#include <optional>
#include <utility>

namespace quenlo::codec {

template <typename T>
class HeapOptional {
public:
    HeapOptional() noexcept = default;
    HeapOptional(std::nullopt_t) noexcept {}
    HeapOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}
    HeapOptional(std::optional<T> value) {
        if (value) value_ = std::make_unique<T>(std::move(*value));
    }
    HeapOptional(const HeapOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    HeapOptional(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(const HeapOptional& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    ~HeapOptional() = default;

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    void reset() noexcept { value_.reset(); }

    friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.has_value(); }

private:
    std::unique_ptr<T> value_;
};

}  // namespace quenlo::codec
