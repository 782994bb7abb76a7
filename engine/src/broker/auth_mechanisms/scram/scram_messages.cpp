/*
 * Splits SCRAM messages into attributes and does the server's key arithmetic. The proof check and
 * the server's answer both work over the authentication message, so a caller must pass the same
 * bytes to both. No state is kept between calls.
 */
#include "broker/auth_mechanisms/scram/scram_messages.hpp"

#include <algorithm>

#include "crypto/digest.hpp"
#include "encoding/base64.hpp"

namespace quenlo::broker::auth_mechanisms::scram {

std::map<std::string, std::string, std::less<>> parse_scram_attributes(std::string_view message) {
    std::map<std::string, std::string, std::less<>> attributes;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = message.find(',', start);
        const std::string_view piece =
            message.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::size_t eq = piece.find('=');
        // Skipping pieces without "=" means the leading "n" and the empty piece of "n,," add
        // nothing.
        if (eq != std::string_view::npos)
            attributes.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
        if (comma == std::string_view::npos) return attributes;
        start = comma + 1;
    }
}

std::vector<std::uint8_t> xor_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Sizing by the shorter input keeps both reads in range.
    std::vector<std::uint8_t> out(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

bool proof_matches(const std::array<std::uint8_t, 32>& stored_key, std::string_view auth_message,
                   std::span<const std::uint8_t> proof) {
    const crypto::Digest256 client_signature = crypto::hmac_sha256(stored_key, crypto::bytes_of(auth_message));
    // A proof over 32 bytes is cut to the signature's length; a shorter one gives a shorter key,
    // whose hash does not match.
    const std::vector<std::uint8_t> client_key = xor_bytes(proof, client_signature);
    return crypto::constant_time_equal(crypto::sha256(client_key), stored_key);
}

std::string server_final_message(const std::array<std::uint8_t, 32>& server_key, std::string_view auth_message) {
    return "v=" + encoding::base64_encode(crypto::hmac_sha256(server_key, crypto::bytes_of(auth_message)));
}

}  // namespace quenlo::broker::auth_mechanisms::scram
