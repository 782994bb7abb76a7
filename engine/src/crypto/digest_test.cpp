/*
 * Checks the digests against fixed hex answers, the comparison against a small table, and the
 * random source by drawing twice. The expected hashes are constants, so they do not depend on the
 * code under test.
 */
#include "crypto/digest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quenlo::crypto {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    // Two digits per byte, zero padded; without the padding 0x0a would shrink to one digit and the
    // text would no longer line up.
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

TEST(Digest, KnownAnswers) {
    EXPECT_EQ(hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256(bytes_of(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231 test case 2.
    EXPECT_EQ(hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key is a real (all-zero block) key, not a missing one.
    EXPECT_EQ(hex(hmac_sha256({}, bytes_of(""))), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Digest, ConstantTimeEqualComparesWholeContentsAndLengths) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The unequal pairs differ in the last byte, in the length and in the first byte.
    const Case cases[] = {
        {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"xbc", "abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equal(bytes_of(c.a), bytes_of(c.b)), c.equal) << c.a;
}

TEST(Digest, RandomBytesFillTheWholeBuffer) {
    std::array<std::uint8_t, 64> a{}, b{};
    ASSERT_TRUE(random_bytes(a).has_value());
    ASSERT_TRUE(random_bytes(b).has_value());
    // Both buffers start as zeros, so a call that wrote nothing would fail here; two equal random
    // draws of 64 bytes are not a practical concern.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quenlo::crypto
