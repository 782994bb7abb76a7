// SipHash vectors. The 2-4 values are the published reference vectors (key
// 00..0f). The 1-3 values were computed with this independent reference,
// which reproduces the published 2-4 vectors before it is trusted for 1-3:
//
//   M = (1 << 64) - 1
//   def rotl(x, b): return ((x << b) | (x >> (64 - b))) & M
//   def sip(c, d, k0, k1, m):
//       v0, v1 = k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d
//       v2, v3 = k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573
//       def rnd():
//           nonlocal v0, v1, v2, v3
//           v0 = (v0 + v1) & M; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
//           v2 = (v2 + v3) & M; v3 = rotl(v3, 16); v3 ^= v2
//           v0 = (v0 + v3) & M; v3 = rotl(v3, 21); v3 ^= v0
//           v2 = (v2 + v1) & M; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
//       n = len(m)
//       for i in range(0, n - n % 8, 8):
//           w = int.from_bytes(m[i:i+8], 'little'); v3 ^= w
//           for _ in range(c): rnd()
//           v0 ^= w
//       b = ((n & 0xff) << 56) | int.from_bytes(m[n - n % 8:], 'little')
//       v3 ^= b
//       for _ in range(c): rnd()
//       v0 ^= b; v2 ^= 0xff
//       for _ in range(d): rnd()
//       return v0 ^ v1 ^ v2 ^ v3
#include "crypto/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace quenlo::crypto {
namespace {

constexpr std::uint64_t kKey0 = 0x0706050403020100ull;  // key bytes 00..07
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ull;  // key bytes 08..0f

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{0});
    return v;
}

template <typename Hasher>
std::uint64_t hash_of(std::uint64_t k0, std::uint64_t k1, const std::vector<std::uint8_t>& m) {
    Hasher h(k0, k1);
    h.write(m);
    return h.finish();
}

TEST(SipHash, PublishedSipHash24VectorsCheckTheRounds) {
    EXPECT_EQ(hash_of<SipHasher24>(kKey0, kKey1, {}), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(hash_of<SipHasher24>(kKey0, kKey1, counting_bytes(15)), 0xa129ca6149be45e5ull);
}

TEST(SipHash, SipHash13Vectors) {
    EXPECT_EQ(hash_of<SipHasher13>(kKey0, kKey1, counting_bytes(15)), 0xd320d86d2a519956ull);

    struct Case {
        std::string text;
        std::uint64_t as_str;    // bytes + 0xFF
        std::uint64_t as_bytes;  // u64 LE length + bytes
    };
    const Case cases[] = {
        {"", 0x30406ea523c53defull, 0xbd60acb658c79e45ull},
        {"abc", 0xef09e0f4895a251dull, 0x4aa3e4b34416e6c9ull},
        {"client-1", 0x1a8e7764e5e898d7ull, 0xdea4fb62f2c3e739ull},
        {"sensor/42", 0x7e0aff25db68f8e5ull, 0xce783d3bab805d7cull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_str(c.text), c.as_str) << c.text;
        const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(hash_bytes(bytes), c.as_bytes) << c.text;
    }
    // 64 bytes: several whole blocks and an empty tail.
    const auto long_input = counting_bytes(64);
    EXPECT_EQ(hash_bytes(long_input), 0x47ee413eb5b62e62ull);
}

TEST(SipHash, StreamingInPiecesEqualsOneWrite) {
    const auto data = counting_bytes(37);
    const std::uint64_t whole = hash_of<SipHasher13>(0, 0, data);
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
        SipHasher13 h;
        h.write(std::span(data).first(cut));
        (void)h.finish();  // finishing midway must not disturb the state
        h.write(std::span(data).subspan(cut));
        EXPECT_EQ(h.finish(), whole) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace quenlo::crypto
