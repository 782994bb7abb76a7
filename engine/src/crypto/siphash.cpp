/*
 * Keeps four state words and a tail of at most seven pending bytes between calls. The write
 * functions all feed write_u8, which compresses the tail as soon as it holds eight bytes, so the
 * way input is split over calls does not matter. finish works on a copy of the state, leaving the
 * hasher usable.
 */
#include "crypto/siphash.hpp"

#include <bit>

namespace quenlo::crypto {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

template <int C, int D>
void SipHasher<C, D>::compress(std::uint64_t m) {
    State s{v0_, v1_, v2_, v3_};
    // The block enters v3 before the rounds and v0 after them; SipHash fixes this order, and
    // changing it changes every hash.
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

template <int C, int D>
void SipHasher<C, D>::write_u8(std::uint8_t b) {
    // The first byte lands lowest: 01 then 02 gives 0x0201, whatever the byte order of the host.
    tail_ |= static_cast<std::uint64_t>(b) << (8 * ntail_);
    ++length_;
    if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
    }
}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) write_u8(b);
}

template <int C, int D>
void SipHasher<C, D>::write(std::string_view bytes) {
    for (char c : bytes) write_u8(static_cast<std::uint8_t>(c));
}

template <int C, int D>
void SipHasher<C, D>::write_u64_le(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) write_u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
    State s{v0_, v1_, v2_, v3_};
    // The tail fills at most seven bytes, so the top one is free for the length modulo 256: 15
    // bytes of input put 0x0F there.
    const std::uint64_t b = (length_ << 56) | tail_;
    s.v3 ^= b;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= b;
    s.v2 ^= 0xFF;
    for (int i = 0; i < D; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template bodies live in this source file, so other users can link only against the variants
// instantiated here.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

std::uint64_t hash_str(std::string_view text) {
    SipHasher13 h;
    h.write(text);
    // 0xFF never occurs in UTF-8, so it marks the end of such a text unambiguously.
    h.write_u8(0xFF);
    return h.finish();
}

std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes) {
    SipHasher13 h;
    h.write_u64_le(bytes.size());
    h.write(bytes);
    return h.finish();
}

}  // namespace quenlo::crypto
