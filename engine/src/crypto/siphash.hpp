#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit
// output, streaming. The engine uses it with two zero keys wherever a hash must
// be the same on every run: the load balancer's backend choice, the
// configuration content hash and the change-only payload hashes.
//
// Bytes written in several calls hash the same as written at once.
//
//   SipHasher13 h;          // keys 0, 0
//   h.write("abc");
//   h.write_u8(0xFF);
//   h.finish() == hash_str("abc")

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quenlo::crypto {

// C compression rounds per 8-byte block, D finalisation rounds. The engine
// uses SipHasher13 only; SipHasher24 exists so that the round function can be
// checked against the published SipHash-2-4 vectors.
template <int C, int D>
class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    void write_u8(std::uint8_t b);
    void write_u64_le(std::uint64_t v);  // eight bytes, least significant first

    // The hash of everything written so far; the hasher may go on afterwards.
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;      // pending bytes, little-endian
    std::size_t ntail_ = 0;       // number of pending bytes (0..7)
    std::uint64_t length_ = 0;    // total bytes written
};

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;
using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

// A text as a hash key: its bytes, then the byte 0xFF.
std::uint64_t hash_str(std::string_view text);
// A byte string as a hash key: its length as a u64 little-endian, then its bytes.
std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quenlo::crypto
