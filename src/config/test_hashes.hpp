#pragma once
// Well-formed Argon2id PHC strings for tests that only move hashes around:
// they parse, but no password verifies against them.

#include <string>

namespace vantrel::config::testing {

inline const std::string kHashA =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$" + std::string(43, 'A');
inline const std::string kHashB =
    "$argon2id$v=19$m=19456,t=2,p=1$cGVwcGVycGVwcGVycGVwcA$" + std::string(42, 'B') + "A";

}  // namespace vantrel::config::testing
