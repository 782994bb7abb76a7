/*
 * Recognizes and checks dates and times, then keeps their source text instead of a computed point
 * in time. date_time_starts looks ahead without moving the cursor, and read_date_time then
 * consumes the token through small readers for the date, the time and the offset. Those readers
 * stop at the first byte they do not know and leave it in place. A last check in read_date_time
 * rejects such leftovers when they are glued to the token, so the smaller readers need not look
 * for them.
 */
#include "toml/date_time.hpp"

#include <string>

namespace quenlo::toml {
namespace {

constexpr std::string_view invalid_date = "invalid date";
constexpr std::string_view invalid_time = "invalid time";

// peek gives '\0' past the end, which is no digit, so a short text needs no length check.
bool starts_date(const Cursor& c) {
    return is_digit(c.peek()) && is_digit(c.peek(1)) && is_digit(c.peek(2)) && is_digit(c.peek(3)) && c.peek(4) == '-';
}

// Characters that, glued to a date or time, show it was not written right.
bool continues_token(char c) {
    return is_digit(c) || is_letter(c) || c == '_' || c == '.' || c == ':' || c == '+' || c == '-';
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap years only when divisible by 400: 2000 has a 29 February, 1900 has
    // none.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Exactly `count` digits within [min, max].
ParseResult<int> read_field(Cursor& c, int count, int min, int max, std::string_view message) {
    std::size_t start = c.pos();
    int value = 0;
    for (int i = 0; i < count; ++i) {
        // The span runs from the field's first digit through the character that broke it. At the
        // end of the text char_span is empty, so only the digits read so far are covered.
        if (!is_digit(c.peek())) return fault(message, {start, c.char_span().end});
        value = value * 10 + (c.peek() - '0');
        c.advance();
    }
    // All digits are consumed before the range check, so the fault covers the whole field, as "13"
    // for a month.
    if (value < min || value > max) return fault(message, c.from(start));
    return value;
}

ParseResult<void> expect(Cursor& c, char separator, std::string_view message) {
    if (!c.consume(separator)) return fault(message, c.char_span());
    return {};
}

ParseResult<void> read_date(Cursor& c) {
    auto year = read_field(c, 4, 0, 9999, invalid_date);
    if (!year) return std::unexpected(year.error());
    if (auto r = expect(c, '-', invalid_date); !r) return r;
    auto month = read_field(c, 2, 1, 12, invalid_date);
    if (!month) return std::unexpected(month.error());
    if (auto r = expect(c, '-', invalid_date); !r) return r;
    // The month has to pass its check first, because days_in_month uses it as an array index. For
    // 2023-02-29 the upper bound is 28 and the day is refused.
    auto day = read_field(c, 2, 1, days_in_month(*year, *month), invalid_date);
    if (!day) return std::unexpected(day.error());
    return {};
}

ParseResult<void> read_time(Cursor& c) {
    if (auto h = read_field(c, 2, 0, 23, invalid_time); !h) return std::unexpected(h.error());
    if (auto r = expect(c, ':', invalid_time); !r) return r;
    if (auto m = read_field(c, 2, 0, 59, invalid_time); !m) return std::unexpected(m.error());
    // Without seconds the time ends here. In "07:32.5" the '.' stays unread, and the check for
    // glued characters in read_date_time refuses it.
    if (!c.consume(':')) return {};
    if (auto s = read_field(c, 2, 0, 60, invalid_time); !s) return std::unexpected(s.error());
    if (!c.consume('.')) return {};
    // A point needs at least one digit behind it, so "07:32:00." is a fault; the number of digits
    // after that is not limited.
    if (!is_digit(c.peek())) return fault(invalid_time, c.char_span());
    while (is_digit(c.peek())) c.advance();
    return {};
}

// Optional after a date and a time.
ParseResult<void> read_offset(Cursor& c) {
    constexpr std::string_view invalid_offset = "invalid time offset";
    if (c.consume('Z') || c.consume('z')) return {};
    // No offset is a success: the value is then a local date-time.
    if (!c.consume('+') && !c.consume('-')) return {};
    if (auto h = read_field(c, 2, 0, 23, invalid_offset); !h) return std::unexpected(h.error());
    if (auto r = expect(c, ':', invalid_offset); !r) return r;
    if (auto m = read_field(c, 2, 0, 59, invalid_offset); !m) return std::unexpected(m.error());
    return {};
}

}  // namespace

bool date_time_starts(const Cursor& c) {
    // Two digits and a colon are enough for a time; the ranges are left to read_date_time, so
    // "99:" begins one here and fails there.
    return starts_date(c) || (is_digit(c.peek()) && is_digit(c.peek(1)) && c.peek(2) == ':');
}

ParseResult<Value> read_date_time(Cursor& c) {
    std::size_t start = c.pos();
    if (starts_date(c)) {
        if (auto r = read_date(c); !r) return std::unexpected(r.error());
        // A space joins a time only when a digit follows it; otherwise the date
        // stands alone and the space is white space after it.
        char delimiter = c.peek();
        if (delimiter == 'T' || delimiter == 't' || (delimiter == ' ' && is_digit(c.peek(1)))) {
            c.advance();
            if (auto r = read_time(c); !r) return std::unexpected(r.error());
            if (auto r = read_offset(c); !r) return std::unexpected(r.error());
        }
    } else if (auto r = read_time(c); !r) {
        return std::unexpected(r.error());
    }
    if (continues_token(c.peek())) return fault("invalid date-time", {start, c.char_span().end});
    Span span = c.from(start);
    // The text is copied with its own delimiter and letter case, so "1979-05-27t07:32" keeps its
    // 't' and two spellings of one moment compare as different values.
    return Value(DateTime{std::string(c.text().substr(start, span.end - start))}, span);
}

}  // namespace quenlo::toml
