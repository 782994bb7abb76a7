#pragma once
// Argon2 password hashes in PHC string form.
//
//   $argon2id$v=19$m=19456,t=2,p=1$<salt: 22 chars>$<hash: 43 chars>
//
// hash_password always makes Argon2id v19 with the costs above, a fresh 16-byte
// salt and a 32-byte hash. verify_password reads argon2id, argon2i and argon2d,
// versions 16 and 19 (19 when the string has no "v="), with the costs stored in
// the string, and compares in constant time. The PHC string is parsed here, and
// libargon2 only computes raw hashes, because its own decoder treats a missing
// "v=" as version 16.
//
// Both functions cost one Argon2 computation (about 19 MiB and tens of
// milliseconds for our own hashes): call them from blocking-pool threads, never
// from an I/O thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/mqtt_error.hpp"

namespace quenlo::broker::auth::providers {

enum class Argon2Algorithm : std::uint8_t { Argon2d, Argon2i, Argon2id };

struct Argon2Hash {
    Argon2Algorithm algorithm = Argon2Algorithm::Argon2id;
    std::uint32_t version = 19;
    std::uint32_t memory_kib = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
};

// Costs above these are refused without computing: a stored hash must not be
// able to make one login allocate gigabytes or run for minutes.
inline constexpr std::uint32_t kMaxMemoryKib = 1024 * 1024;
inline constexpr std::uint32_t kMaxParallelism = 16;
inline constexpr std::uint32_t kMaxIterations = 10;

struct HashParseError {
    enum class Kind : std::uint8_t {
        Malformed,  // not a PHC string: reported to the operator
        Costly,     // parameters beyond the limits above: reported to the operator
        Unusable,   // a PHC string we do not verify (other algorithm or version, missing costs)
    };
    Kind kind;
    std::string text;  // never contains the hash itself
};

std::expected<Argon2Hash, HashParseError> parse_argon2_phc(std::string_view phc);
std::string format_argon2_phc(const Argon2Hash& h);

// The unpadded base64 of PHC strings (standard alphabet, no "=").
std::string phc_b64_encode(const std::vector<std::uint8_t>& bytes);
std::expected<std::vector<std::uint8_t>, std::string> phc_b64_decode(std::string_view text);

// A new Argon2id hash of the password's UTF-8 bytes; failures are logged and
// answered with the AuthenticationFailed error.
Result<std::string> hash_password(std::string_view password);

// True when the password hashes to the stored hash under the stored settings.
bool verify_password(std::string_view password, std::string_view phc);

}  // namespace quenlo::broker::auth::providers
