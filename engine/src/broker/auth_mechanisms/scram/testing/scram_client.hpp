/*
 * Derives SCRAM keys from a password and plays the client's two turns, remembering only the server
 * signature it expects back. Records and proofs start from the same salted password, so a record
 * made here fits a client with the same password, salt and iteration count. client_final must run
 * before server_final_ok, because the expected signature covers the text of the exchange and does
 * not exist earlier.
 */
#pragma once
// Test helper: the client side of SCRAM-SHA-256, with the password
// stretching (PBKDF2) that the broker never does, so tests can run a real
// exchange against the provider and make credential lines from passwords.
//
//   ScramClient c("alice", "secret", "clientnonce");
//   send(c.client_first());                        // "n,,n=alice,r=clientnonce"
//   send(c.client_final(server_first));            // "c=biws,r=...,p=..."
//   c.server_final_ok(server_final);               // the server knew the keys
//
// Header-only (tests only).

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "broker/auth_mechanisms/scram/credentials.hpp"
#include "broker/auth_mechanisms/scram/scram_messages.hpp"
#include "crypto/digest.hpp"
#include "encoding/base64.hpp"

namespace quenlo::broker::auth_mechanisms::scram::testing {

// The output length follows from the digest type, 32 bytes. OpenSSL takes lengths and the
// iteration count as int, so each has to stay below 2^31.
inline crypto::Digest256 salted_password(std::string_view password, std::span<const std::uint8_t> salt,
                                         std::uint32_t iterations) {
    crypto::Digest256 out{};
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                      static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data());
    return out;
}

inline ScramCredential derive_credential(std::string_view password, std::vector<std::uint8_t> salt,
                                         std::uint32_t iterations) {
    const auto salted = salted_password(password, salt, iterations);
    const auto client_key = crypto::hmac_sha256(salted, crypto::bytes_of("Client Key"));
    // The record holds a hash of the client key, not the key itself, so checking a proof needs
    // neither the password nor the client key on file. The salt is moved only here, after the
    // derivation above has read it.
    return ScramCredential{std::move(salt), iterations, crypto::sha256(client_key),
                           crypto::hmac_sha256(salted, crypto::bytes_of("Server Key"))};
}

// "name:salt:iterations:StoredKey:ServerKey" for the credential file.
inline std::string credential_line(std::string_view name, std::string_view password, std::string_view salt,
                                   std::uint32_t iterations) {
    // The salt is given as raw bytes and encoded for the line, so "salt" is written as "c2FsdA==".
    const auto c = derive_credential(password, std::vector<std::uint8_t>(salt.begin(), salt.end()), iterations);
    return fmt::format("{}:{}:{}:{}:{}", name, encoding::base64_encode(c.salt), iterations,
                       encoding::base64_encode(c.stored_key), encoding::base64_encode(c.server_key));
}

// The nonce is fixed at construction, so reusing one object for several exchanges repeats it, and
// only the latest expected server signature is kept.
class ScramClient {
public:
    ScramClient(std::string user, std::string password, std::string nonce)
        : user_(std::move(user)), password_(std::move(password)), nonce_(std::move(nonce)) {}

    std::string client_first_bare() const { return "n=" + user_ + ",r=" + nonce_; }
    std::string client_first() const { return "n,," + client_first_bare(); }

    std::string client_final(std::string_view server_first) {
        // Expects a well-formed server-first with r, s and i, as the lookups below have no
        // fallback.
        const auto attrs = parse_scram_attributes(server_first);
        const std::string& combined = attrs.at("r");
        const auto salt = encoding::base64_decode(attrs.at("s")).value();
        const auto iterations = static_cast<std::uint32_t>(std::stoul(attrs.at("i")));
        const auto salted = salted_password(password_, salt, iterations);
        const auto client_key = crypto::hmac_sha256(salted, crypto::bytes_of("Client Key"));
        const auto stored_key = crypto::sha256(client_key);
        const std::string without_proof = "c=biws,r=" + combined;
        // Both sides must build this text byte for byte, for example
        // "n=alice,r=cn,r=cn...,s=...,i=4096,c=biws,r=cn...". The server-first goes in as
        // received, not rebuilt from its attributes.
        const std::string auth_message = client_first_bare() + "," + std::string(server_first) + "," + without_proof;
        const auto signature = crypto::hmac_sha256(stored_key, crypto::bytes_of(auth_message));
        // The XOR hides the client key behind the signature; the server computes the same
        // signature from its stored key, XORs again and hashes the result to compare it.
        const auto proof = xor_bytes(client_key, signature);
        const auto server_key = crypto::hmac_sha256(salted, crypto::bytes_of("Server Key"));
        expected_server_final_ =
            "v=" + encoding::base64_encode(crypto::hmac_sha256(server_key, crypto::bytes_of(auth_message)));
        return without_proof + ",p=" + encoding::base64_encode(proof);
    }

    // Until client_final has run, the expected text is empty.
    bool server_final_ok(std::string_view server_final) const { return server_final == expected_server_final_; }
    const std::string& expected_server_final() const { return expected_server_final_; }

private:
    std::string user_, password_, nonce_;
    std::string expected_server_final_;
};

}  // namespace quenlo::broker::auth_mechanisms::scram::testing
