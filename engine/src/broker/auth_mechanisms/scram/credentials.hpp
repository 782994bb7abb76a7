#pragma once
// The SCRAM credential file: one user a line, read once when the provider is
// built. Nothing in the broker writes it; it holds what RFC 5802 derives
// from a password, never the password.
//
//   # user:salt:iterations:StoredKey:ServerKey
//   alice:QSXCR+Q6sek8bf92:4096:<base64 of 32 bytes>:<base64 of 32 bytes>
//
// Lines split at "\n" (a "\r" before it dropped) and trimmed; empty and "#"
// lines are skipped. Fields are not trimmed. The user name is any non-empty
// text, used byte for byte; salt and keys are strict standard base64 (keys
// of exactly 32 bytes); the iteration count is decimal 0..4294967295 with an
// optional "+". A faulty line is skipped with a warning naming its number
// (counted from 1, skipped lines included); a later line for the same user
// replaces the earlier one.
//
// Std-only.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::broker::auth_mechanisms::scram {

struct ScramCredential {
    std::vector<std::uint8_t> salt;
    std::uint32_t iterations = 0;
    std::array<std::uint8_t, 32> stored_key{};
    std::array<std::uint8_t, 32> server_key{};

    bool operator==(const ScramCredential&) const = default;
};

using CredentialMap = std::map<std::string, ScramCredential, std::less<>>;

// One record line (already trimmed, not a comment); the error is the fixed
// text of the first faulty field, e.g. "invalid iteration count".
std::expected<std::pair<std::string, ScramCredential>, std::string> parse_credential_line(std::string_view line);

// The credentials of the file; the error is the reading failure's text (an
// unreadable file, or "stream did not contain valid UTF-8").
std::expected<CredentialMap, std::string> load_scram_credentials(const std::filesystem::path& path);

}  // namespace quenlo::broker::auth_mechanisms::scram
