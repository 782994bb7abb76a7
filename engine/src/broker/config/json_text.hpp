#pragma once
// The small pieces of JSON text that the configuration's writer produces and
// that readers quote in their messages:
//
//   append_json_string(out, "a\"b\n")   ->  "a\"b\n"  (with the quotes)
//   format_json_f64(2.0)    -> "2.0"      format_json_f64(1e21)  -> "1e21"
//   format_json_f64(0.1)    -> "0.1"      format_json_f64(1e-7)  -> "1e-7"
//
// Strings: double quote and backslash get a backslash; characters below 0x20
// are written \b \t \n \f \r or \u00xx (lower-case hex); every other byte,
// non-ASCII included, is copied unchanged.
//
// Numbers: the shortest digits that read back to the same double, laid out as
// plain decimal with at least one fractional digit while the decimal exponent
// stays within -5 < e <= 16 (2.0, 100.0, 0.00001), else in "e" notation
// without "+" (1e16, 1.5e300, 1e-6).

#include <string>
#include <string_view>

namespace quenlo::broker::config {

void append_json_string(std::string& out, std::string_view text);

// Finite values only; callers decide what an infinity or NaN becomes.
std::string format_json_f64(double value);

}  // namespace quenlo::broker::config
