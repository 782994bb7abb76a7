/*
 * Verifies signatures by turning key bytes into an OpenSSL key and passing it to digest_verify,
 * which both algorithms share. Sizes are checked before any signature arithmetic, and a failure at
 * any step ends as false. Most OpenSSL objects sit in unique_ptrs, but the two ECDSA numbers and
 * the DER buffer are freed by hand. Both public functions clear OpenSSL's error queue on the way
 * out.
 */
#include "crypto/signature.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

namespace quenlo::crypto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Both limits are inclusive. The work of a verification grows with the modulus, so the upper one
// also bounds its cost.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

bool digest_verify(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // No padding mode is set, so for an RSA key OpenSSL uses its default, PKCS #1 v1.5.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
    // A mismatch gives 0 and other failures may be negative, so only 1 counts; a plain truth test
    // would accept the negative values.
    return rc == 1;
}

Pkey rsa_public_key(std::span<const std::uint8_t> der) {
    // d2i_PublicKey moves p past the bytes it parsed, which is how leftovers are noticed below.
    const unsigned char* p = der.data();
    Pkey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the SEQUENCE mean the bytes are not one key.
    if (!key || p != der.data() + der.size()) return nullptr;
    return key;
}

Pkey p256_public_key(std::span<const std::uint8_t> point) {
    // The size is tested first, so point[0] is not read from an empty span.
    if (point.size() != 65 || point[0] != 0x04) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    // A writable array, because the parameter constructor takes a non-const char pointer. The
    // length 0 passed with it makes OpenSSL measure the string itself.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    Pkey key(raw);
    // fromdata does not prove the point lies on the curve; the check does.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

}  // namespace

bool rsa_sha256_verify(std::span<const std::uint8_t> der_public_key, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature) {
    Pkey key = rsa_public_key(der_public_key);
    bool ok = false;
    if (key) {
        const int bits = EVP_PKEY_get_bits(key.get());
        const auto block = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
        if (bits >= kMinRsaBits && bits <= kMaxRsaBits && signature.size() == block)
            ok = digest_verify(key.get(), message, signature);
    }
    // The queue belongs to the thread, and entries left by a failed parse could be taken for
    // errors of a later, unrelated OpenSSL call.
    ERR_clear_error();
    return ok;
}

bool ecdsa_p256_sha256_verify(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature) {
    bool ok = false;
    if (signature.size() == 64) {
        if (Pkey key = p256_public_key(point)) {
            // OpenSSL verifies the DER form; rebuild it from the fixed-size halves.
            std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
            BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
            BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
            if (sig && r && s && ECDSA_SIG_set0(sig.get(), r, s) == 1) {
                // After success sig frees both numbers, so nulling them turns the BN_free calls
                // below into no-ops instead of double frees. On the failure paths those calls
                // release them.
                r = s = nullptr;  // owned by sig now
                unsigned char* der = nullptr;
                // With der null, OpenSSL allocates the output buffer, so it has to go back through
                // OPENSSL_free.
                const int len = i2d_ECDSA_SIG(sig.get(), &der);
                if (len > 0) {
                    ok = digest_verify(key.get(), message,
                                       std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
                    OPENSSL_free(der);
                }
            }
            BN_free(r);
            BN_free(s);
        }
    }
    ERR_clear_error();
    return ok;
}

}  // namespace quenlo::crypto
