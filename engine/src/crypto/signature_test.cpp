/*
 * Exercises both verifiers with keys and signatures made by the OpenSSL command line tool. Each
 * test of the shared keys first proves that the genuine triple of key, message and signature
 * verifies, then changes one input at a time, so a refusal can be traced to that change.
 */
#include "crypto/signature.hpp"

#include <gtest/gtest.h>

#include "crypto/digest.hpp"
#include "crypto/testing/openssl_cli.hpp"

namespace quenlo::crypto {
namespace {

using testing::Bytes;
using testing::OpensslKeys;

// Takes its bytes by value, so the caller's key or signature stays intact for the next check.
Bytes flipped(Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
}

TEST(Signature, RsaVerifiesOnlyTheSignedMessageUnderItsKey) {
    const auto& keys = OpensslKeys::shared();
    const std::string msg = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhIn0";
    const Bytes sig = keys.rsa_sign(msg);
    const Bytes& key = keys.rsa_public_der();

    EXPECT_TRUE(rsa_sha256_verify(key, bytes_of(msg), sig));
    EXPECT_FALSE(rsa_sha256_verify(key, bytes_of(msg + "x"), sig));
    EXPECT_FALSE(rsa_sha256_verify(key, bytes_of(msg), flipped(sig, 10)));
    // One byte short of the modulus length, so the size comparison refuses it before any RSA work.
    EXPECT_FALSE(rsa_sha256_verify(key, bytes_of(msg), Bytes(sig.begin(), sig.end() - 1)));
    // Malformed keys are a plain "no".
    EXPECT_FALSE(rsa_sha256_verify(Bytes(key.begin(), key.end() - 1), bytes_of(msg), sig));
    Bytes trailing = key;
    // The key in front still parses; only the check for leftover bytes can refuse this one.
    trailing.push_back(0);
    EXPECT_FALSE(rsa_sha256_verify(trailing, bytes_of(msg), sig));
    EXPECT_FALSE(rsa_sha256_verify({}, bytes_of(msg), sig));
    // An EC point is not a DER SEQUENCE, so parsing it as an RSA key fails.
    EXPECT_FALSE(rsa_sha256_verify(keys.ec_point(), bytes_of(msg), sig));
}

TEST(Signature, RsaRefusesKeysBelow2048Bits) {
    testing::ScratchDir dir;
    testing::run_openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + testing::quote(dir / "k.pem"));
    testing::run_openssl("rsa -in " + testing::quote(dir / "k.pem") + " -RSAPublicKey_out -outform DER -out " +
                         testing::quote(dir / "k.der"));
    // The signature is made with the matching private key, so the 1024-bit modulus is the reason
    // for the refusal.
    const Bytes sig = OpensslKeys::sign(dir / "k.pem", "m");
    EXPECT_FALSE(rsa_sha256_verify(testing::read_file_bytes(dir / "k.der"), bytes_of("m"), sig));
}

TEST(Signature, EcdsaP256TakesFixedSizeHalvesOnly) {
    const auto& keys = OpensslKeys::shared();
    const std::string msg = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJhIn0";
    const Bytes sig = keys.ec_sign(msg);
    ASSERT_EQ(sig.size(), 64u);
    const Bytes& point = keys.ec_point();

    EXPECT_TRUE(ecdsa_p256_sha256_verify(point, bytes_of(msg), sig));
    EXPECT_FALSE(ecdsa_p256_sha256_verify(point, bytes_of(msg + "x"), sig));
    // Byte 40 lies in the second half, so this damages s and leaves r as it was.
    EXPECT_FALSE(ecdsa_p256_sha256_verify(point, bytes_of(msg), flipped(sig, 40)));
    // The DER form that OpenSSL itself writes is not accepted.
    EXPECT_FALSE(ecdsa_p256_sha256_verify(point, bytes_of(msg), OpensslKeys::sign(keys.ec_private_pem(), msg)));
    // A point off the curve, a compressed point and a short point are refused.
    EXPECT_FALSE(ecdsa_p256_sha256_verify(flipped(point, 64), bytes_of(msg), sig));
    Bytes compressed(point.begin(), point.begin() + 33);
    // Builds a proper compressed encoding: the prefix is 0x02 for an even Y and 0x03 for an odd
    // one, read from the last bit of the full point. It is refused for its form, not for being
    // garbage.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (point[64] & 1));
    EXPECT_FALSE(ecdsa_p256_sha256_verify(compressed, bytes_of(msg), sig));
    EXPECT_FALSE(ecdsa_p256_sha256_verify({}, bytes_of(msg), sig));
}

}  // namespace
}  // namespace quenlo::crypto
