#pragma once
// Test support: readable failure output for read results.

#include <ostream>

#include "json/read_error.hpp"

namespace quenlo::json {

inline void PrintTo(const JsonReadError& e, std::ostream* os) { *os << '"' << e.to_string() << '"'; }

}  // namespace quenlo::json
