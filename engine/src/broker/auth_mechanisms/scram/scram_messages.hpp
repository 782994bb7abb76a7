#pragma once
// The message arithmetic of SCRAM-SHA-256 (RFC 5802, RFC 7677) on the
// server side. The server never stretches a password: it checks the proof
// with StoredKey and proves itself with ServerKey.
//
//   AuthMessage     = client-first-bare "," server-first "," client-final-without-proof
//   ClientSignature = HMAC(StoredKey, AuthMessage)
//   ClientKey       = proof XOR ClientSignature
//   accepted       <=> SHA-256(ClientKey) == StoredKey
//   server-final    = "v=" base64(HMAC(ServerKey, AuthMessage))
//
// Std-only.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::broker::auth_mechanisms::scram {

// "n=alice,r=abc" -> {n: alice, r: abc}. Pieces without "=" are ignored, the
// value is everything after the first "=", and a repeated name keeps its
// later value.
std::map<std::string, std::string, std::less<>> parse_scram_attributes(std::string_view message);

// The XOR of the two over the shorter length.
std::vector<std::uint8_t> xor_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// True when the proof proves knowledge of the key behind StoredKey; compared
// in constant time.
bool proof_matches(const std::array<std::uint8_t, 32>& stored_key, std::string_view auth_message,
                   std::span<const std::uint8_t> proof);

// "v=" followed by the base64 ServerSignature.
std::string server_final_message(const std::array<std::uint8_t, 32>& server_key, std::string_view auth_message);

}  // namespace quenlo::broker::auth_mechanisms::scram
