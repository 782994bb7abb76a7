#include "toml/strings.hpp"

#include "encoding/code_points.hpp"

#include <cstdint>

namespace quenlo::toml {
namespace {

constexpr std::string_view unterminated = "unterminated string";
constexpr std::string_view unterminated_multiline = "unterminated multi-line string";
constexpr std::string_view control_character = "control character in a string";
constexpr std::string_view invalid_escape = "invalid escape";

// Tab is the one control character a string may hold as it is.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// \xHH, \uHHHH or \UHHHHHHHH after its letter: `digits` hex digits naming a
// Unicode scalar value, appended as UTF-8 (so "\xE9" is the two bytes of é).
ParseResult<void> read_code_point(Cursor& c, std::size_t escape_start, int digits, std::string& out) {
    std::uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
        int v = encoding::hex_digit_value(c.peek());
        if (v < 0) return fault(invalid_escape, {escape_start, c.char_span().end});
        cp = (cp << 4) | static_cast<std::uint32_t>(v);
        c.advance();
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return fault("escape names no Unicode scalar value", c.from(escape_start));
    encoding::append_utf8(out, cp);
    return {};
}

// At the backslash.
ParseResult<void> read_escape(Cursor& c, std::string& out) {
    std::size_t start = c.pos();
    c.advance();
    Span escape{start, c.char_span().end};
    char letter = c.peek();
    c.advance();
    switch (letter) {
        case 'b': out += '\b'; return {};
        case 't': out += '\t'; return {};
        case 'n': out += '\n'; return {};
        case 'f': out += '\f'; return {};
        case 'r': out += '\r'; return {};
        case 'e': out += '\x1b'; return {};
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case 'x': return read_code_point(c, start, 2, out);
        case 'u': return read_code_point(c, start, 4, out);
        case 'U': return read_code_point(c, start, 8, out);
        default: return fault(invalid_escape, escape);
    }
}

// One character that is neither a quote nor a backslash, appended, or the fault it is.
ParseResult<void> read_plain(Cursor& c, std::string& out) {
    auto b = static_cast<unsigned char>(c.peek());
    if (is_control(b)) return fault(control_character, c.char_span());
    out += static_cast<char>(b);
    c.advance();
    return {};
}

bool at_newline(const Cursor& c) { return c.peek() == '\n' || (c.peek() == '\r' && c.peek(1) == '\n'); }

// A backslash, white space, then a newline: the line continues on the next
// non-blank character.
bool skip_line_ending_backslash(Cursor& c) {
    std::size_t k = 1;
    while (c.peek(k) == ' ' || c.peek(k) == '\t') ++k;
    if (c.peek(k) != '\n' && !(c.peek(k) == '\r' && c.peek(k + 1) == '\n')) return false;
    c.advance(k);
    do skip_whitespace(c);
    while (consume_newline(c));
    return true;
}

// At a run of closing-quote characters inside a multi-line string: true when it
// closes the string (consumed, with up to two quotes before the delimiter
// appended), false for one or two quotes that belong to the text (appended).
ParseResult<bool> read_quote_run(Cursor& c, char quote, std::string& out) {
    std::size_t run = 0;
    while (c.peek(run) == quote) ++run;
    if (run > 5) return fault("three quotes in a row inside a multi-line string", {c.pos(), c.pos() + run});
    c.advance(run);
    if (run < 3) {
        out.append(run, quote);
        return false;
    }
    out.append(run - 3, quote);
    return true;
}

// Behind the opening quote.
ParseResult<std::string> read_basic(Cursor& c, std::size_t start) {
    std::string out;
    while (true) {
        if (c.at_end() || at_newline(c)) return fault(unterminated, c.from(start));
        char b = c.peek();
        if (b == '"') {
            c.advance();
            return out;
        }
        auto r = b == '\\' ? read_escape(c, out) : read_plain(c, out);
        if (!r) return std::unexpected(r.error());
    }
}

ParseResult<std::string> read_literal(Cursor& c, std::size_t start) {
    std::string out;
    while (true) {
        if (c.at_end() || at_newline(c)) return fault(unterminated, c.from(start));
        if (c.peek() == '\'') {
            c.advance();
            return out;
        }
        if (auto r = read_plain(c, out); !r) return std::unexpected(r.error());
    }
}

// Behind the opening delimiter; `quote` tells basic ('"') from literal ('\'').
ParseResult<std::string> read_multiline(Cursor& c, std::size_t start, char quote) {
    consume_newline(c);
    std::string out;
    while (true) {
        if (c.at_end()) return fault(unterminated_multiline, c.from(start));
        char b = c.peek();
        if (b == quote) {
            auto closed = read_quote_run(c, quote, out);
            if (!closed) return std::unexpected(closed.error());
            if (*closed) return out;
            continue;
        }
        if (consume_newline(c)) {
            out += '\n';
            continue;
        }
        if (b == '\\' && quote == '"') {
            if (skip_line_ending_backslash(c)) continue;
            if (auto r = read_escape(c, out); !r) return std::unexpected(r.error());
            continue;
        }
        if (auto r = read_plain(c, out); !r) return std::unexpected(r.error());
    }
}

}  // namespace

ParseResult<std::string> read_string(Cursor& c, StringUse use) {
    std::size_t start = c.pos();
    char quote = c.peek();
    if (c.peek(1) == quote && c.peek(2) == quote) {
        if (use == StringUse::Key) return fault("a key cannot be a multi-line string", {start, start + 3});
        c.advance(3);
        return read_multiline(c, start, quote);
    }
    c.advance();
    return quote == '"' ? read_basic(c, start) : read_literal(c, start);
}

}  // namespace quenlo::toml
