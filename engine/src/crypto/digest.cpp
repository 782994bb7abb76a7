/*
 * Wraps OpenSSL's hashing and constant-time comparison and the getrandom system call behind spans
 * and fixed 32-byte arrays. The functions share no mutable state and may be called in any order.
 */
#include "crypto/digest.hpp"

#include <cerrno>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

namespace quenlo::crypto {

Digest256 sha256(std::span<const std::uint8_t> data) {
    Digest256 out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Digest256 sha256_of_parts(std::span<const std::span<const std::uint8_t>> parts) {
    Digest256 out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // Part boundaries leave no trace in the digest: "ab" then "c" hashes the same as "abc".
    for (const auto& part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

Digest256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    Digest256 out{};
    unsigned int len = 0;
    // HMAC() takes a null key pointer as "no key"; an empty key must still be
    // the empty key, so hand it a valid address.
    static const std::uint8_t kEmpty = 0;
    HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), message.data(),
         message.size(), out.data(), &len);
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Unequal lengths return at once, so the length itself is not hidden by the timing.
    if (a.size() != b.size()) return false;
    // Empty spans may carry null pointers, so they are settled before the memory comparison.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // With flags 0 the call waits until the system's random pool is ready. It may deliver
        // fewer bytes than asked, so the loop continues from what is already filled.
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            // A signal arrived before any byte was delivered; try again.
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()).message());
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace quenlo::crypto
