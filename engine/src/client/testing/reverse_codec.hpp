#pragma once
// Test support: a payload codec that reverses the bytes; the payload "bad"
// cannot be decoded, and payloads shorter than `min_size` are not encoded.

#include <string_view>

#include "client/payload/codec_registry.hpp"

namespace quenlo::client::testing {

class ReverseCodec : public payload::PayloadCodec {
public:
    explicit ReverseCodec(std::size_t min_size = 0) : min_size_(min_size) {}

    std::string name() const override { return "reverse"; }
    std::string content_type() const override { return "application/x-reverse"; }
    Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> in) const override {
        if (text(in) == "bad") return fail(MqttError::protocol("unencodable"));
        return std::vector<std::uint8_t>(in.rbegin(), in.rend());
    }
    Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> in) const override {
        if (text(in) == "bad") return fail(MqttError::protocol("undecodable"));
        return std::vector<std::uint8_t>(in.rbegin(), in.rend());
    }
    bool should_encode(std::span<const std::uint8_t> in) const override { return in.size() >= min_size_; }

private:
    static std::string_view text(std::span<const std::uint8_t> in) {
        return {reinterpret_cast<const char*>(in.data()), in.size()};
    }
    std::size_t min_size_;
};

}  // namespace quenlo::client::testing
