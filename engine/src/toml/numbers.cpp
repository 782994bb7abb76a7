/*
 * Turns one bare token into an integer or float value, or into a fault whose span covers the whole
 * token. inf and nan are settled first, then a 0x, 0o or 0b prefix leads to radix_integer, and the
 * rest is read as integer part, fraction and exponent. scan_digits must pass a run of digits
 * before accumulate adds it up, because accumulate and digit_value check nothing themselves. A
 * float is kept as text and is not converted here.
 */
#include "toml/numbers.hpp"

#include <limits>
#include <string>

namespace quenlo::toml {
namespace {

constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view misplaced_underscore = "an underscore must stand between two digits";

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_binary(char c) { return c == '0' || c == '1'; }

// The tests run from the highest ASCII range down: 'f' gives 15, 'F' gives 15, '7' gives 7. The
// caller must already know that `c` is a digit of the radix in use.
unsigned digit_value(char c) {
    if (c >= 'a') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A') return static_cast<unsigned>(c - 'A' + 10);
    return static_cast<unsigned>(c - '0');
}

enum class Digits { Ok, Missing, MisplacedUnderscore };

// A run of digits with single underscores between them, from `i`; `i` ends behind it.
Digits scan_digits(std::string_view s, std::size_t& i, bool (*is_digit_of_radix)(char)) {
    if (i >= s.size() || !is_digit_of_radix(s[i]))
        return i < s.size() && s[i] == '_' ? Digits::MisplacedUnderscore : Digits::Missing;
    ++i;
    while (i < s.size()) {
        if (is_digit_of_radix(s[i])) {
            ++i;
        } else if (s[i] == '_') {
            // Looking one character ahead refuses both "1__0" and "1_"; the digit found there is
            // consumed together with its underscore.
            if (i + 1 >= s.size() || !is_digit_of_radix(s[i + 1])) return Digits::MisplacedUnderscore;
            i += 2;
        } else {
            break;
        }
    }
    return Digits::Ok;
}

// The magnitude of checked digits (underscores skipped), saturated at the
// largest 128-bit value once it overflows.
Integer accumulate(std::string_view digits, unsigned radix, bool negative) {
    constexpr UInt128 max = std::numeric_limits<UInt128>::max();
    Integer n;
    n.negative = negative;
    for (char c : digits) {
        if (c == '_') continue;
        unsigned d = digit_value(c);
        // Tested before multiplying, so the product cannot wrap. The maximum ends in 455: with
        // radix 10, a magnitude ending in 145 still takes a 5, but a 6 lowers the quotient to one
        // ending in 144 and saturates.
        if (n.magnitude > (max - d) / radix) {
            n.magnitude = max;
            n.magnitude_overflows = true;
            return n;
        }
        n.magnitude = n.magnitude * radix + d;
    }
    return n;
}

ParseResult<Value> radix_integer(std::string_view token, Span span) {
    char prefix = token[1];
    unsigned radix = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
    auto is_digit_of_radix = prefix == 'x' ? is_hex : prefix == 'o' ? is_octal : is_binary;
    std::size_t i = 2;
    Digits d = scan_digits(token, i, is_digit_of_radix);
    if (d == Digits::MisplacedUnderscore) return fault(misplaced_underscore, span);
    // The scan stops without complaint at a foreign character: "0b102" leaves `i` at 4 of 5, which
    // only this comparison notices.
    if (d == Digits::Missing || i != token.size()) return fault(invalid_number, span);
    return Value(accumulate(token.substr(2), radix, false), span);
}

std::string without_underscores(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (char c : token)
        if (c != '_') out += c;
    return out;
}

}  // namespace

ParseResult<Value> number_from_token(std::string_view token, std::size_t offset) {
    Span span{offset, offset + token.size()};
    bool has_sign = !token.empty() && (token[0] == '+' || token[0] == '-');
    std::string_view rest = has_sign ? token.substr(1) : token;
    if (rest == "inf" || rest == "nan") return Value(Float{std::string(token)}, span);

    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
        if (has_sign) return fault("a hex, octal or binary integer has no sign", span);
        return radix_integer(rest, span);
    }

    // Integer part, then an optional fraction and an optional exponent; either
    // of the last two makes a float.
    std::size_t i = 0;
    auto check = [&](Digits d) -> ParseResult<void> {
        if (d == Digits::MisplacedUnderscore) return fault(misplaced_underscore, span);
        if (d == Digits::Missing) return fault(invalid_number, span);
        return {};
    };
    // At least one digit is required, so ".5", a lone sign and an empty token end here; token[0]
    // below therefore exists.
    if (auto r = check(scan_digits(rest, i, is_digit)); !r) return std::unexpected(r.error());
    std::string_view integer_part = rest.substr(0, i);
    bool is_float = false;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        if (auto r = check(scan_digits(rest, i, is_digit)); !r) return std::unexpected(r.error());
        is_float = true;
    }
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        if (auto r = check(scan_digits(rest, i, is_digit)); !r) return std::unexpected(r.error());
        is_float = true;
    }
    if (i != rest.size()) return fault(invalid_number, span);
    // Looked at last, so a malformed number reports that first. Only the integer part counts:
    // "1e-07" passes.
    if (integer_part.size() > 1 && integer_part[0] == '0') return fault("leading zeros are not allowed", span);

    if (is_float) return Value(Float{without_underscores(token)}, span);
    // The sign is stored apart from the magnitude, which keeps "-0" distinct from "0".
    return Value(accumulate(integer_part, 10, token[0] == '-'), span);
}

}  // namespace quenlo::toml
