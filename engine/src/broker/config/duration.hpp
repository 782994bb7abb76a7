#pragma once
// Lengths of time in configuration files, and their one text form.
//
// A `Duration` is whole seconds (unsigned 64-bit) plus nanoseconds (< 1e9), so
// it spans far more than std::chrono::nanoseconds; convert at the point of use
// with `to_chrono()` (saturating).
//
// Reading (`parse_duration`):
//   "0" alone is zero. Otherwise one or more pieces "<number><unit>", added up.
//   White space (any Unicode white space) may stand before a piece, between a
//   number and its unit, inside a number ("1 0s" is ten seconds) and at the end;
//   a piece may follow the previous unit directly ("1h30m").
//   A number is decimal digits, optionally "." and 1 to 19 further digits; no
//   sign, no exponent, no leading ".".
//   Units (case-sensitive): ns nsec nanos | us µs usec | ms msec millis |
//   s sec secs second seconds | m min mins minute minutes | h hr hrs hour hours |
//   d day days | w wk wks week weeks | M month months (2630016 s) |
//   y yr yrs year years (31557600 s).
//   A fraction is refused with nanoseconds, must give whole nanoseconds up to
//   minutes and whole seconds for hours and longer ("1.5h" = 5400 s, "0.0001h"
//   is refused). The total must fit 2^64-1 seconds + 999999999 ns.
//
// Writing (`format_duration`): zero is "0s"; otherwise the non-zero parts of
// years, months, days ("1year", "2months", "1day", "2days"), h, m, s, ms, us, ns,
// largest first, joined by single spaces: 90 s -> "1m 30s", 1.5 s -> "1s 500ms".
// Every written text reads back to the same value.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quenlo::broker::config {

class Duration {
public:
    constexpr Duration() = default;
    // Nanoseconds of 1e9 or more carry into the seconds.
    constexpr Duration(std::uint64_t secs, std::uint32_t nanos)
        : secs_(secs + nanos / 1'000'000'000u), nanos_(nanos % 1'000'000'000u) {}

    static constexpr Duration from_secs(std::uint64_t secs) { return {secs, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) {
        return {ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
    }

    constexpr std::uint64_t secs() const { return secs_; }
    constexpr std::uint32_t subsec_nanos() const { return nanos_; }
    constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

    // The same length as std::chrono::nanoseconds, saturated at its maximum.
    std::chrono::nanoseconds to_chrono() const;

    constexpr auto operator<=>(const Duration&) const = default;

private:
    std::uint64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

// Why a duration text was refused. Readers of the file forms show their own
// single message ("invalid value: string \"…\", expected a duration"); the kind
// and offset are for diagnostics and tests.
enum class DurationErrorKind : std::uint8_t {
    Empty,             // empty or blank text
    NumberExpected,    // a piece does not start with a digit
    InvalidCharacter,  // a character that is no digit, ".", letter, "µ" or white space
    NumberOverflow,    // a number beyond 2^64-1
    BadFraction,       // "." without digits, more than 19 fraction digits
    UnitMissing,       // a number without a unit ("30", "00")
    UnknownUnit,       // "H", "sek"
    InexactFraction,   // "1.5ns", "0.0001h"
    TotalOverflow,     // the sum does not fit a Duration
};

struct DurationError {
    DurationErrorKind kind;
    std::size_t offset;  // byte offset in the text where reading stopped

    // e.g. "unknown time unit at byte 1"
    std::string to_string() const;
    bool operator==(const DurationError&) const = default;
};

std::expected<Duration, DurationError> parse_duration(std::string_view text);

std::string format_duration(Duration d);
void append_duration(std::string& out, Duration d);

}  // namespace quenlo::broker::config
