/*
 * Moves a Cursor over the parts of the grammar between values and checks the raw bytes of the
 * text. A reader consumes what it accepts by advancing the cursor and returns a fault whose span
 * marks the offending bytes. The comment reader stops in front of a newline, so its callers,
 * skip_blank and end_of_line, decide what that newline means. check_utf8 works on offsets alone
 * and has to run first, since char_span trusts the lead byte for a character's length.
 */
#include "toml/cursor.hpp"

#include <cstdint>

namespace quenlo::toml {
namespace {

constexpr std::string_view lone_carriage_return = "carriage return without a line feed";

// Bytes of the character that `lead` begins; 1 for a byte that begins none.
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xf0) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc0) return 2;
    return 1;
}

// A comment may hold tab but no other control character (U+0000 to U+001F,
// U+007F); LF ends it and CR only as part of CR LF.
bool allowed_in_comment(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

}  // namespace

Span Cursor::char_span() const {
    if (at_end()) return {pos_, pos_};
    // The length comes from the lead byte alone, so it is cut at the end of the text: a final 0xe2
    // gives a span of one byte, not three.
    return {pos_, std::min(pos_ + utf8_length(static_cast<unsigned char>(text_[pos_])), text_.size())};
}

void skip_whitespace(Cursor& c) {
    while (c.peek() == ' ' || c.peek() == '\t') c.advance();
}

bool consume_newline(Cursor& c) {
    if (c.peek() == '\n') {
        c.advance();
        return true;
    }
    if (c.peek() == '\r' && c.peek(1) == '\n') {
        c.advance(2);
        return true;
    }
    return false;
}

ParseResult<void> skip_comment(Cursor& c) {
    // The caller has already seen the '#'; it is skipped without a check.
    c.advance();  // '#'
    while (!c.at_end()) {
        auto b = static_cast<unsigned char>(c.peek());
        if (b == '\n' || (b == '\r' && c.peek(1) == '\n')) return {};
        if (b == '\r') return fault(lone_carriage_return, c.char_span());
        if (!allowed_in_comment(b)) return fault("control character in a comment", c.char_span());
        c.advance();
    }
    return {};
}

ParseResult<void> skip_blank(Cursor& c) {
    while (true) {
        skip_whitespace(c);
        if (c.peek() == '#') {
            if (auto r = skip_comment(c); !r) return r;
        }
        // Each round takes at most one comment and one newline. A comment that runs to the end of
        // the text leaves no newline, which ends the loop too.
        if (!consume_newline(c)) break;
    }
    // A CR without LF stops the loop like any other byte; naming it here gives a clearer message
    // than the caller's complaint about an unexpected character.
    if (c.peek() == '\r') return fault(lone_carriage_return, c.char_span());
    return {};
}

ParseResult<void> end_of_line(Cursor& c) {
    skip_whitespace(c);
    if (c.peek() == '#') {
        if (auto r = skip_comment(c); !r) return r;
    }
    // The end of the text counts as a line end, so the last line needs no newline.
    if (c.at_end() || consume_newline(c)) return {};
    if (c.peek() == '\r') return fault(lone_carriage_return, c.char_span());
    return fault("expected the end of the line", c.char_span());
}

ParseResult<void> check_utf8(std::string_view text, std::size_t from) {
    constexpr std::string_view invalid = "invalid UTF-8";
    std::size_t i = from;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t min = 0;
        std::uint32_t cp = 0;
        // 0xc0 and 0xc1 are left out because they could begin only overlong forms, and lead bytes
        // above 0xf4 because they would pass U+10FFFF.
        if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1, min = 0x80, cp = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2, min = 0x800, cp = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3, min = 0x10000, cp = lead & 0x07;
        } else {
            return fault(invalid, {i, i + 1});
        }
        // The span covers the bytes that belong to the broken sequence, not the
        // character that interrupted it.
        std::size_t j = i + 1;
        // For E2 82 followed by 'a', the loop stops at j = i + 2 and the fault covers E2 82 only.
        for (; j <= i + extra; ++j) {
            if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xc0) != 0x80) return fault(invalid, {i, j});
            cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3f);
        }
        // The right number of continuation bytes is not enough: E0 80 80 decodes to 0, below the
        // 0x800 minimum for three bytes; ED A0 80 gives the surrogate U+D800; F4 90 80 80 gives
        // 0x110000.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return fault(invalid, {i, j});
        i = j;
    }
    return {};
}

}  // namespace quenlo::toml
