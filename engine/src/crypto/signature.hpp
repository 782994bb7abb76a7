#pragma once
// Public-key signature checks of signed tokens. Every malformed key or
// signature is a plain "does not verify", never an error.
//
//   rsa_sha256_verify   RSASSA-PKCS1-v1_5 with SHA-256; the key is a DER
//                       RSAPublicKey (PKCS #1: SEQUENCE {modulus, exponent})
//                       with a modulus of 2048 to 8192 bits; the signature is
//                       one block of the modulus length.
//   ecdsa_p256_sha256_verify
//                       ECDSA over P-256 with SHA-256; the key is the
//                       uncompressed point (0x04, X, Y: 65 bytes); the
//                       signature is r then s, 32 bytes each, big-endian.
//
// Std-only header; OpenSSL stays in the .cpp.

#include <cstdint>
#include <span>

namespace quenlo::crypto {

bool rsa_sha256_verify(std::span<const std::uint8_t> der_public_key, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature);

bool ecdsa_p256_sha256_verify(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature);

}  // namespace quenlo::crypto
