/*
 * Walks a JSON text with a single forward-moving position, pos_, and hands back either a value or
 * the first error met. parse_document runs read_value and then end_of_text; read_value and
 * skip_value share the recursive parse_value, which chooses a routine by the value's first
 * character. A container goes through enter_nested, then next_element or next_key in a loop, then
 * end_array or end_object, then leave_nested. Line and column are worked out from pos_ only when
 * an error is raised, so where a routine stands when it fails decides what is reported. A failed
 * read does not restore pos_ or the depth.
 */
#include "json/text_reader.hpp"

#include "encoding/code_points.hpp"
#include "encoding/decimal_magnitude.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quenlo::json {
namespace {

// These four are the only white space JSON allows; std::isspace would also accept vertical tab and
// form feed.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Plain comparison also works for negative char values, for which std::isdigit is undefined.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

JsonReadError JsonTextReader::error_at_offset(std::size_t consumed, std::string_view message) const {
    // error_at_next passes pos_ + 1, which is one too many at the end of the text; the clamp turns
    // that into the end position.
    consumed = std::min(consumed, text_.size());
    auto head = text_.substr(0, consumed);
    auto last_newline = head.rfind('\n');
    std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return JsonReadError{std::string(message), line, consumed - line_start};
}

// Names the last consumed character, so callers step over an offending character before calling
// this.
JsonReadError JsonTextReader::error_here(std::string_view message) const { return error_at_offset(pos_, message); }

// Gives the column of a character that was peeked at but not consumed; counting it as consumed
// makes the column start from 1.
JsonReadError JsonTextReader::error_at_next(std::string_view message) const {
    return error_at_offset(pos_ + 1, message);
}

// The skipped white space stays consumed even if the caller then takes nothing, so a following
// error_at_next points at the real character and not at a blank.
std::optional<char> JsonTextReader::peek_after_whitespace() {
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
    return peek();
}

// The empty result at the end lets callers write peek() == '.' without a bounds check, since an
// empty optional equals no character.
std::optional<char> JsonTextReader::peek() const {
    if (pos_ >= text_.size()) return std::nullopt;
    return text_[pos_];
}

ReadResult<void> JsonTextReader::enter_nested() {
    // The counter starts at 128 and fails on reaching 0, so the 127th open container passes and
    // the 128th is refused. The bracket must still be unread here, or the error would point one
    // character too far.
    if (--remaining_depth_ == 0) return std::unexpected(error_at_next(msg::recursion_limit));
    return {};
}

ReadResult<void> JsonTextReader::read_literal_rest(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) return std::unexpected(error_here(msg::eof_value));
        // Consumed before the comparison so that the error lands on the wrong character: "nulx"
        // fails at column 4.
        char c = text_[pos_++];
        if (c != expected) return std::unexpected(error_here(msg::expected_ident));
    }
    return {};
}

ReadResult<void> JsonTextReader::read_unit() {
    auto c = peek_after_whitespace();
    if (!c) return std::unexpected(error_at_next(msg::eof_value));
    if (*c == 'n') {
        advance();
        return read_literal_rest("ull");
    }
    // Nothing but white space has been consumed, so invalid_type can read the value from its start
    // to name it.
    return std::unexpected(invalid_type("unit"));
}

ReadResult<std::uint32_t> JsonTextReader::read_hex4() {
    if (pos_ + 4 > text_.size()) {
        pos_ = text_.size();
        return std::unexpected(error_here(msg::eof_string));
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        int v = encoding::hex_digit_value(text_[pos_++]);
        if (v < 0) return std::unexpected(error_here(msg::invalid_escape));
        // The first digit ends up highest: 0, 0, e, 9 gives 0x00e9.
        n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
}

// After the backslash.
ReadResult<void> JsonTextReader::read_escape(std::string& out) {
    if (at_end()) return std::unexpected(error_here(msg::eof_string));
    char c = text_[pos_++];
    switch (c) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return std::unexpected(error_here(msg::invalid_escape));
    }
    auto n = read_hex4();
    if (!n) return std::unexpected(n.error());
    // A trailing surrogate cannot come first. The test must precede the next one, which would
    // otherwise take 0xdc00 to 0xdfff as ordinary characters.
    if (*n >= 0xdc00 && *n <= 0xdfff) return std::unexpected(error_here(msg::lone_leading_surrogate));
    if (*n < 0xd800 || *n > 0xdbff) {
        encoding::append_utf8(out, *n);
        return {};
    }
    // A leading surrogate: the trailing one must follow as a second \u escape.
    for (char expected : {'\\', 'u'}) {
        // The backslash and the u are checked separately, so the error points at whichever one is
        // wrong.
        if (at_end()) return std::unexpected(error_here(msg::eof_string));
        if (text_[pos_++] != expected) return std::unexpected(error_here(msg::unexpected_end_of_hex_escape));
    }
    auto n2 = read_hex4();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xdc00 || *n2 > 0xdfff) return std::unexpected(error_here(msg::lone_leading_surrogate));
    encoding::append_utf8(out, (((*n - 0xd800) << 10) | (*n2 - 0xdc00)) + 0x10000);
    return {};
}

// One multi-byte UTF-8 character, checked (no overlong forms, no surrogates, at most U+10FFFF).
ReadResult<void> JsonTextReader::read_utf8(std::string& out) {
    auto b0 = static_cast<unsigned char>(text_[pos_]);
    int extra = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    // Starts at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms of ASCII.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        extra = 1, min = 0x80, cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        extra = 2, min = 0x800, cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        extra = 3, min = 0x10000, cp = b0 & 0x07;
    } else {
        // Reached by a stray continuation byte, 0xc0, 0xc1 or anything above 0xf4; it is consumed
        // so the error points at it.
        ++pos_;
        return std::unexpected(error_here(msg::invalid_code_point));
    }
    std::size_t start = pos_++;
    for (int i = 0; i < extra; ++i) {
        if (at_end()) return std::unexpected(error_here(msg::eof_string));
        auto b = static_cast<unsigned char>(text_[pos_]);
        // A byte that is not a continuation ends the character at once, and the column is that of
        // this byte, not of the lead byte.
        if ((b & 0xc0) != 0x80) {
            ++pos_;
            return std::unexpected(error_here(msg::invalid_code_point));
        }
        ++pos_;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Lead bytes alone do not rule out bad values: e0 80 80 decodes to 0, below min; ed a0 80
    // decodes to 0xd800, a surrogate; f4 90 80 80 decodes to 0x110000, past the limit.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return std::unexpected(error_here(msg::invalid_code_point));
    // The checked bytes are copied as they stand, with no need to encode cp again.
    out.append(text_.substr(start, pos_ - start));
    return {};
}

// Relies on the caller having seen the opening quote, which is skipped without a check. Used for
// keys as well as values. Each pass of the loop takes a plain run and then one special item, so it
// moves forward until a quote, an error or the end of the text.
ReadResult<std::string> JsonTextReader::read_string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
        // Copy the plain run in one go.
        std::size_t run = pos_;
        while (run < text_.size()) {
            auto c = static_cast<unsigned char>(text_[run]);
            // Stops at whatever needs a closer look: the end quote, an escape, a raw control
            // character or the start of a multi-byte character.
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (at_end()) return std::unexpected(error_here(msg::eof_string));
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c == '\\') {
            ++pos_;
            if (auto r = read_escape(out); !r) return std::unexpected(r.error());
        } else if (c < 0x20) {
            // Stepping over the character first means a raw newline is reported at column 0 of the
            // next line.
            ++pos_;
            return std::unexpected(error_here(msg::control_character));
        } else {
            if (auto r = read_utf8(out); !r) return std::unexpected(r.error());
        }
    }
}

// Scans the literal by JSON's grammar first and converts afterwards. Integers that fit 64 bits are
// gathered in significand and stay exact; a fraction, an exponent or an overflow sends the whole
// literal to from_chars instead. The caller must have seen '-' or a digit, since the first access
// is not bounds-checked.
ReadResult<Number> JsonTextReader::read_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (at_end()) return std::unexpected(error_here(msg::eof_value));
    char first = text_[pos_++];
    bool integer_overflow = false;
    std::uint64_t significand = 0;
    if (first == '0') {
        // A leading zero must stand alone, so "01" fails at column 2 while "0", "0.5" and "0e1" go
        // on.
        if (auto c = peek(); c && is_digit(*c)) return std::unexpected(error_at_next(msg::invalid_number));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (auto c = peek()) {
            if (!is_digit(*c)) break;
            auto digit = static_cast<std::uint64_t>(*c - '0');
            // Tests before multiplying, so nothing wraps. With 1844674407370955161 gathered, a
            // next digit 5 still fits (the limit is 1844674407370955161) but a 6 does not (the
            // limit drops to 1844674407370955160). After an overflow significand is no longer
            // used, yet the scan goes on to find the literal's end.
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) integer_overflow = true;
            else significand = significand * 10 + digit;
            ++pos_;
        }
    } else {
        return std::unexpected(error_here(msg::invalid_number));
    }

    bool is_float = integer_overflow;
    if (peek() == '.') {
        is_float = true;
        ++pos_;
        // At least one digit must follow the point: "1." is an end-of-text error and "1.x" an
        // invalid number at column 3.
        if (auto c = peek(); !c || !is_digit(*c))
            return std::unexpected(error_at_next(c ? msg::invalid_number : msg::eof_value));
        while (auto c = peek()) {
            if (!is_digit(*c)) break;
            ++pos_;
        }
    }
    if (auto c = peek(); c == 'e' || c == 'E') {
        is_float = true;
        ++pos_;
        if (auto s = peek(); s == '+' || s == '-') ++pos_;
        if (at_end()) return std::unexpected(error_here(msg::eof_value));
        if (!is_digit(text_[pos_++])) return std::unexpected(error_here(msg::invalid_number));
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            ++pos_;
        }
    }

    if (!is_float) {
        if (!negative) return Number::from_unsigned(significand);
        // -0 and integers below -2^63 are kept as doubles.
        if (significand == 0) return Number::from_float(-0.0);
        // The bound is 2^63, one more than the largest int64, because the negative range reaches
        // one further. The subtraction wraps in unsigned arithmetic, so a significand of 2^63
        // becomes the smallest int64 without signed overflow.
        if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
            return Number::from_signed(static_cast<std::int64_t>(0 - significand));
        return Number::from_float(-static_cast<double>(significand));
    }

    auto literal = text_.substr(start, pos_ - start);
    double value = 0;
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    (void)ptr;
    // from_chars reports both too large and too small this way and leaves value untouched, so the
    // magnitude has to decide: 1e400 is an error, while 1e-400 becomes 0.0 and -1e-400 becomes
    // -0.0.
    if (ec == std::errc::result_out_of_range) {
        const auto magnitude = literal.starts_with('-') ? literal.substr(1) : literal;
        if (encoding::decimal_too_large(magnitude)) return std::unexpected(error_here(msg::number_out_of_range));
        value = negative ? -0.0 : 0.0;
    }
    // Keeps infinity, which JSON cannot express, out of the returned Number.
    if (std::isinf(value)) return std::unexpected(error_here(msg::number_out_of_range));
    return Number::from_float(value);
}

// The caller keeps one flag per array and calls this before each element. It does not check that
// the next character can begin a value; in "[,]" it answers true and the element read fails.
ReadResult<bool> JsonTextReader::next_element(bool& first) {
    auto c = peek_after_whitespace();
    if (!c) return std::unexpected(error_at_next(msg::eof_list));
    if (*c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') return std::unexpected(error_at_next(msg::expected_list_comma_or_end));
    advance();
    // Looks past the comma so that "[1,]" is reported as a trailing comma at the bracket, column
    // 4, and not as a missing value.
    auto after = peek_after_whitespace();
    if (!after) return std::unexpected(error_at_next(msg::eof_value));
    if (*after == ']') return std::unexpected(error_at_next(msg::trailing_comma));
    return true;
}

ReadResult<std::optional<std::string>> JsonTextReader::next_key(bool& first) {
    auto c = peek_after_whitespace();
    if (!c) return std::unexpected(error_at_next(msg::eof_object));
    if (*c == '}') return std::optional<std::string>{};
    if (first) {
        first = false;
    } else {
        if (*c != ',') return std::unexpected(error_at_next(msg::expected_object_comma_or_end));
        advance();
        c = peek_after_whitespace();
    }
    if (!c) return std::unexpected(error_at_next(msg::eof_value));
    // A '}' seen here can only follow a comma, because an immediate one has already returned the
    // empty key.
    if (*c == '}') return std::unexpected(error_at_next(msg::trailing_comma));
    if (*c != '"') return std::unexpected(error_at_next(msg::key_must_be_a_string));
    auto key = read_string();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
}

ReadResult<void> JsonTextReader::read_colon() {
    auto c = peek_after_whitespace();
    if (!c) return std::unexpected(error_at_next(msg::eof_object));
    if (*c != ':') return std::unexpected(error_at_next(msg::expected_colon));
    advance();
    return {};
}

// After next_element returned false this finds the bracket at once; the other branches matter to a
// caller that stops before the array's end.
ReadResult<void> JsonTextReader::end_array() {
    auto c = peek_after_whitespace();
    if (!c) return std::unexpected(error_at_next(msg::eof_list));
    if (*c == ']') {
        advance();
        return {};
    }
    if (*c == ',') {
        // Takes the comma to see what follows it: in "[1,2]" after reading 1, the error points at
        // the 2, column 4.
        advance();
        auto after = peek_after_whitespace();
        return std::unexpected(error_at_next(after == ']' ? msg::trailing_comma : msg::trailing_characters));
    }
    return std::unexpected(error_at_next(msg::trailing_characters));
}

ReadResult<void> JsonTextReader::end_object() {
    auto c = peek_after_whitespace();
    if (!c) return std::unexpected(error_at_next(msg::eof_object));
    if (*c == '}') {
        advance();
        return {};
    }
    // Unlike end_array, this leaves a comma unread, so the error points at the comma itself.
    return std::unexpected(error_at_next(*c == ',' ? msg::trailing_comma : msg::trailing_characters));
}

// Build selects between keeping the tree and only checking it. Both forms run the same grammar,
// string decoding and depth count, so they accept the same texts and fail at the same places; with
// Build false strings and containers come back as placeholders without their contents. Recursion
// is bounded by enter_nested.
template <bool Build>
ReadResult<Value> JsonTextReader::parse_value() {
    auto c = peek_after_whitespace();
    if (!c) return std::unexpected(error_at_next(msg::eof_value));
    switch (*c) {
        case 'n':
            advance();
            if (auto r = read_literal_rest("ull"); !r) return std::unexpected(r.error());
            return Value();
        case 't':
            advance();
            if (auto r = read_literal_rest("rue"); !r) return std::unexpected(r.error());
            return Value(true);
        case 'f':
            advance();
            if (auto r = read_literal_rest("alse"); !r) return std::unexpected(r.error());
            return Value(false);
        case '"': {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            if constexpr (Build) return Value(std::move(*s));
            else return Value();
        }
        case '[': {
            // Called before advance so that a depth error names the bracket that went too deep.
            if (auto r = enter_nested(); !r) return std::unexpected(r.error());
            advance();
            Value::Array elements;
            bool first = true;
            while (true) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto element = parse_value<Build>();
                if (!element) return std::unexpected(element.error());
                if constexpr (Build) elements.push_back(std::move(*element));
            }
            if (auto r = end_array(); !r) return std::unexpected(r.error());
            leave_nested();
            return Value(std::move(elements));
        }
        case '{': {
            if (auto r = enter_nested(); !r) return std::unexpected(r.error());
            advance();
            std::vector<std::pair<std::string, Value>> members;
            bool first = true;
            while (true) {
                auto key = next_key(first);
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                if (auto r = read_colon(); !r) return std::unexpected(r.error());
                auto member = parse_value<Build>();
                if (!member) return std::unexpected(member.error());
                // Members are handed over in text order, repeats included; Value::object settles
                // duplicates and ordering.
                if constexpr (Build) members.emplace_back(std::move(**key), std::move(*member));
            }
            if (auto r = end_object(); !r) return std::unexpected(r.error());
            leave_nested();
            if constexpr (Build) return Value::object(std::move(members));
            else return Value();
        }
        default:
            if (*c == '-' || is_digit(*c)) {
                auto n = read_number();
                if (!n) return std::unexpected(n.error());
                return Value(*n);
            }
            return std::unexpected(error_at_next(msg::expected_value));
    }
}

ReadResult<void> JsonTextReader::skip_value() {
    auto v = parse_value<false>();
    if (!v) return std::unexpected(v.error());
    return {};
}

ReadResult<Value> JsonTextReader::read_value() { return parse_value<true>(); }

// Always returns an error, and may consume a scalar to do so. Scalars are read before the message
// is built, which puts the position behind them; brackets and braces stay unread, so the position
// is just before them.
JsonReadError JsonTextReader::invalid_type(std::string_view expected) {
    auto c = peek_after_whitespace();
    if (!c) return error_at_next(msg::eof_value);
    Found found;
    switch (*c) {
        case '[': return error_here(msg::invalid_type(Found::sequence(), expected));
        case '{': return error_here(msg::invalid_type(Found::map(), expected));
        case 'n':
        case 't':
        case 'f': {
            // Going through the full literal reader means a misspelt word such as "nulx" gives its
            // syntax error, not a type error.
            auto v = parse_value<true>();
            if (!v) return v.error();
            found = v->found();
            break;
        }
        case '"': {
            auto s = read_string();
            if (!s) return s.error();
            found = Found::text(std::move(*s));
            break;
        }
        default: {
            if (*c != '-' && !is_digit(*c)) return error_at_next(msg::expected_value);
            auto n = read_number();
            if (!n) return n.error();
            found = n->found();
        }
    }
    return error_here(msg::invalid_type(found, expected));
}

ReadResult<void> JsonTextReader::end_of_text() {
    if (peek_after_whitespace()) return std::unexpected(error_at_next(msg::trailing_characters));
    return {};
}

// The value alone is not enough: "1 2" reads a valid 1 first, and only end_of_text rejects the
// rest, at column 3.
ReadResult<Value> parse_document(std::string_view text) {
    JsonTextReader reader(text);
    auto value = reader.read_value();
    if (!value) return value;
    if (auto end = reader.end_of_text(); !end) return std::unexpected(end.error());
    return value;
}

}  // namespace quenlo::json
