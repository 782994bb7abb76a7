/*
 * Turns duration text into a Duration and back, and says at which byte a refused text failed.
 * Reading is one forward pass: run() skips blanks and calls read_piece() until the text ends, and
 * the pieces add up in a 128-bit nanosecond total that is split into seconds and nanoseconds last.
 * Writing divides the seconds by fixed unit lengths, largest first. Both directions share the year
 * and month lengths, and the unit names written must stay in kUnits, or written text would no
 * longer read back.
 */
#include "broker/config/duration.hpp"

#include <limits>
#include <optional>

#include "broker/config/utf8.hpp"

namespace quenlo::broker::config {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kNanosPerSec = 1'000'000'000ull;
// Neither length follows the calendar. Twelve months come to 31560192 s, more than a year, so what
// remains after whole years holds at most 11 months.
constexpr std::uint64_t kSecsPerYear = 31'557'600ull;   // 365.25 days
constexpr std::uint64_t kSecsPerMonth = 2'630'016ull;   // 30.44 days

// The largest total the parser accepts, in nanoseconds.
constexpr u128 kMaxTotalNanos =
    static_cast<u128>(std::numeric_limits<std::uint64_t>::max()) * kNanosPerSec + (kNanosPerSec - 1);

struct Unit {
    std::string_view name;
    std::uint64_t nanos;  // length in nanoseconds
};

// A fraction of a unit up to a minute must come out in whole nanoseconds, of
// an hour or longer in whole seconds.
constexpr std::uint64_t kMinute = 60 * kNanosPerSec;
// Names are matched whole and case-sensitively, so their order is free and "m" and "M" stay apart.
// A name containing a character that is_unit_letter() refuses could not be reached.
constexpr Unit kUnits[] = {
    {"ns", 1}, {"nsec", 1}, {"nanos", 1},
    {"us", 1000}, {"\xC2\xB5s", 1000}, {"usec", 1000},
    {"ms", 1'000'000}, {"msec", 1'000'000}, {"millis", 1'000'000},
    {"s", kNanosPerSec}, {"sec", kNanosPerSec}, {"secs", kNanosPerSec}, {"second", kNanosPerSec},
    {"seconds", kNanosPerSec},
    {"m", kMinute}, {"min", kMinute}, {"mins", kMinute}, {"minute", kMinute}, {"minutes", kMinute},
    {"h", 3600 * kNanosPerSec}, {"hr", 3600 * kNanosPerSec}, {"hrs", 3600 * kNanosPerSec},
    {"hour", 3600 * kNanosPerSec}, {"hours", 3600 * kNanosPerSec},
    {"d", 86400 * kNanosPerSec}, {"day", 86400 * kNanosPerSec}, {"days", 86400 * kNanosPerSec},
    {"w", 604800 * kNanosPerSec}, {"wk", 604800 * kNanosPerSec}, {"wks", 604800 * kNanosPerSec},
    {"week", 604800 * kNanosPerSec}, {"weeks", 604800 * kNanosPerSec},
    {"M", kSecsPerMonth * kNanosPerSec}, {"month", kSecsPerMonth * kNanosPerSec},
    {"months", kSecsPerMonth * kNanosPerSec},
    {"y", kSecsPerYear * kNanosPerSec}, {"yr", kSecsPerYear * kNanosPerSec},
    {"yrs", kSecsPerYear * kNanosPerSec}, {"year", kSecsPerYear * kNanosPerSec},
    {"years", kSecsPerYear * kNanosPerSec},
};

const Unit* find_unit(std::string_view name) {
    if (name.empty()) return nullptr;
    for (const auto& u : kUnits) {
        if (u.name == name) return &u;
    }
    return nullptr;
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

bool is_digit(std::uint32_t cp) { return cp >= '0' && cp <= '9'; }

// Unit letters: ASCII letters and the micro sign.
bool is_unit_letter(std::uint32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == 0xB5;
}

u128 pow10(unsigned n) {
    u128 r = 1;
    while (n-- > 0) r *= 10;
    return r;
}

// Good for one run(): pos_ and total_ carry over from piece to piece and are not reset. The text
// is only viewed, so it must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::expected<Duration, DurationError> run() {
        // Tells blank text from a zero total: "0s" also leaves total_ at 0 but is valid.
        bool any_piece = false;
        skip_white_space();
        while (pos_ < text_.size()) {
            if (auto err = read_piece()) return std::unexpected(*err);
            any_piece = true;
            skip_white_space();
        }
        if (!any_piece) return std::unexpected(DurationError{DurationErrorKind::Empty, pos_});
        // The casts lose nothing, as read_piece() keeps total_ within kMaxTotalNanos.
        return Duration(static_cast<std::uint64_t>(total_ / kNanosPerSec),
                        static_cast<std::uint32_t>(total_ % kNanosPerSec));
    }

private:
    std::uint32_t peek(std::size_t& len) const { return decode_utf8(text_, pos_, len); }

    void skip_white_space() {
        std::size_t len = 0;
        while (pos_ < text_.size() && is_white_space(peek(len))) pos_ += len;
    }

    static std::optional<DurationError> fail(DurationErrorKind kind, std::size_t at) {
        return DurationError{kind, at};
    }

    // One "<number><unit>" piece, starting at a non-blank character.
    std::optional<DurationError> read_piece() {
        std::size_t len = 0;
        if (!is_digit(peek(len))) return fail(DurationErrorKind::NumberExpected, pos_);

        std::uint64_t whole = 0;
        std::uint64_t fraction = 0;
        unsigned fraction_digits = 0;
        bool in_fraction = false;
        for (;;) {
            // Running out of text here means a number without a unit, so "30" and even "1." end as
            // UnitMissing.
            if (pos_ >= text_.size()) return fail(DurationErrorKind::UnitMissing, pos_);
            const std::uint32_t cp = peek(len);
            if (is_digit(cp)) {
                const unsigned digit = cp - '0';
                if (in_fraction) {
                    // Nineteen digits are at most 10^19 - 1, which fits 64 bits; a twentieth could
                    // wrap fraction.
                    if (++fraction_digits > 19) return fail(DurationErrorKind::BadFraction, pos_);
                    fraction = fraction * 10 + digit;
                } else {
                    // Tested before multiplying, so whole cannot wrap. With whole at
                    // 1844674407370955161, a digit 5 gives exactly 2^64-1, while for a 6 the limit
                    // drops to 1844674407370955160 and the number is refused.
                    if (whole > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                        return fail(DurationErrorKind::NumberOverflow, pos_);
                    }
                    whole = whole * 10 + digit;
                }
            } else if (cp == '.' && !in_fraction) {
                in_fraction = true;
            } else if (is_white_space(cp)) {
                // Blanks inside a number and before its unit are ignored.
            } else if (is_unit_letter(cp)) {
                break;
            } else {
                return fail(DurationErrorKind::InvalidCharacter, pos_);
            }
            pos_ += len;
        }
        // Catches "1.s", where the unit follows the dot at once.
        if (in_fraction && fraction_digits == 0) return fail(DurationErrorKind::BadFraction, pos_);

        const std::size_t unit_start = pos_;
        while (pos_ < text_.size()) {
            const std::uint32_t cp = peek(len);
            if (is_unit_letter(cp)) {
                pos_ += len;
            } else if (is_digit(cp) || is_white_space(cp)) {
                // A digit starts the next piece, so "1h30m" needs no blank; run() carries on from
                // this position.
                break;
            } else {
                return fail(DurationErrorKind::InvalidCharacter, pos_);
            }
        }
        const Unit* unit = find_unit(text_.substr(unit_start, pos_ - unit_start));
        if (unit == nullptr) return fail(DurationErrorKind::UnknownUnit, unit_start);

        u128 piece = static_cast<u128>(whole) * unit->nanos;
        if (fraction_digits > 0) {
            // Whole nanoseconds up to minutes, whole seconds for longer units;
            // nanoseconds take no fraction at all.
            if (unit->nanos == 1) return fail(DurationErrorKind::InexactFraction, unit_start);
            // For "1.5h", fraction is 5 and scaled 1.8e13; the denominator is 10 and the grain
            // 1e10, which divides it, so 1.8e12 ns (1800 s) are added. For "0.0001h", scaled is
            // 3.6e12 against a grain of 1e13, and the remainder refuses it.
            const u128 scaled = static_cast<u128>(fraction) * unit->nanos;
            const u128 denominator = pow10(fraction_digits);
            const u128 grain = unit->nanos > kMinute ? denominator * kNanosPerSec : denominator;
            if (scaled % grain != 0) return fail(DurationErrorKind::InexactFraction, unit_start);
            piece += scaled / denominator;
        }
        // Adding before the check cannot wrap 128 bits: total_ is at most about 2^94 here and a
        // piece stays below 2^120.
        total_ += piece;
        if (piece > kMaxTotalNanos || total_ > kMaxTotalNanos) {
            return fail(DurationErrorKind::TotalOverflow, unit_start);
        }
        return std::nullopt;
    }

    std::string_view text_;
    // Byte offset of the next character; errors report it or the start of the unit.
    std::size_t pos_ = 0;
    u128 total_ = 0;
};

// Skips a zero part and puts a blank before a part that follows another. With plural_form, "day"
// gives "1day" but "2days"; the short units take no added "s".
void append_part(std::string& out, std::uint64_t value, std::string_view unit, bool plural_form) {
    if (value == 0) return;
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(value);
    out += unit;
    if (plural_form && value != 1) out.push_back('s');
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
    using Rep = std::chrono::nanoseconds::rep;
    constexpr auto kMax = std::numeric_limits<Rep>::max();
    // The sum needs 128 bits, as the longest Duration is about 1.8e28 ns. With a 64-bit Rep the
    // result saturates past roughly 292 years.
    const u128 total = static_cast<u128>(secs_) * kNanosPerSec + nanos_;
    if (total > static_cast<u128>(kMax)) return std::chrono::nanoseconds(kMax);
    return std::chrono::nanoseconds(static_cast<Rep>(total));
}

std::string DurationError::to_string() const {
    std::string_view what;
    switch (kind) {
        case DurationErrorKind::Empty: what = "value was empty"; break;
        case DurationErrorKind::NumberExpected: what = "expected number"; break;
        case DurationErrorKind::InvalidCharacter: what = "invalid character"; break;
        case DurationErrorKind::NumberOverflow: what = "number is too large"; break;
        case DurationErrorKind::BadFraction: what = "invalid fraction"; break;
        case DurationErrorKind::UnitMissing: what = "time unit needed"; break;
        case DurationErrorKind::UnknownUnit: what = "unknown time unit"; break;
        case DurationErrorKind::InexactFraction: what = "fraction is not exact for its unit"; break;
        case DurationErrorKind::TotalOverflow: what = "duration is too long"; break;
    }
    return std::string(what) + " at byte " + std::to_string(offset);
}

std::expected<Duration, DurationError> parse_duration(std::string_view text) {
    // Matches just the single character: "00" or " 0" goes to the parser and fails with
    // UnitMissing.
    if (text == "0") return Duration{};
    return Parser(text).run();
}

void append_duration(std::string& out, Duration d) {
    // Without this case append_part() would skip every part and leave an empty text, which
    // parse_duration() refuses.
    if (d.is_zero()) {
        out += "0s";
        return;
    }
    // Built apart from `out` so that the separator only looks at our parts.
    std::string parts;
    const std::uint64_t secs = d.secs();
    const std::uint32_t nanos = d.subsec_nanos();
    const std::uint64_t years = secs / kSecsPerYear;
    const std::uint64_t year_rest = secs % kSecsPerYear;
    const std::uint64_t months = year_rest / kSecsPerMonth;
    const std::uint64_t month_rest = year_rest % kSecsPerMonth;
    const std::uint64_t days = month_rest / 86400;
    const std::uint64_t day_rest = month_rest % 86400;
    // For 90 s the quotients down to hours are 0, then 90 / 60 gives 1 and 90 % 60 gives 30: "1m
    // 30s".
    append_part(parts, years, "year", true);
    append_part(parts, months, "month", true);
    append_part(parts, days, "day", true);
    append_part(parts, day_rest / 3600, "h", false);
    append_part(parts, day_rest % 3600 / 60, "m", false);
    append_part(parts, day_rest % 60, "s", false);
    // 1001001 ns splits into 1, then 1001 % 1000 = 1, then 1: "1ms 1us 1ns".
    append_part(parts, nanos / 1'000'000, "ms", false);
    append_part(parts, nanos / 1000 % 1000, "us", false);
    append_part(parts, nanos % 1000, "ns", false);
    out += parts;
}

std::string format_duration(Duration d) {
    std::string out;
    append_duration(out, d);
    return out;
}

}  // namespace quenlo::broker::config
