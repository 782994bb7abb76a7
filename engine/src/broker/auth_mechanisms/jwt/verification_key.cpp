/*
 * Dispatches a signature check on the algorithm stored with the key, so the caller passes only the
 * signing input and the decoded signature.
 */
#include "broker/auth_mechanisms/jwt/verification_key.hpp"

#include "crypto/digest.hpp"
#include "crypto/signature.hpp"

namespace quenlo::broker::auth_mechanisms::jwt {

std::string_view algorithm_name(config::JwtAlgorithm algorithm) {
    // The enumerator's value is the index, so the name table must keep the order of the enum.
    return config::kJwtAlgorithmNames[static_cast<std::size_t>(algorithm)];
}

bool verify_jwt_signature(const JwtVerificationKey& key, std::string_view signing_input,
                          std::span<const std::uint8_t> signature) {
    const auto message = crypto::bytes_of(signing_input);
    switch (key.algorithm) {
        case config::JwtAlgorithm::HS256: {
            // HMAC has no separate verify step: the tag is computed again from the secret and
            // compared.
            const crypto::Digest256 tag = crypto::hmac_sha256(key.key, message);
            return crypto::constant_time_equal(tag, signature);
        }
        case config::JwtAlgorithm::RS256: return crypto::rsa_sha256_verify(key.key, message, signature);
        case config::JwtAlgorithm::ES256: return crypto::ecdsa_p256_sha256_verify(key.key, message, signature);
    }
    // Reached only by a value outside the three enumerators, which is refused.
    return false;
}

}  // namespace quenlo::broker::auth_mechanisms::jwt
