#pragma once
// The screen as a grid of cells, each one grapheme with a 24-bit foreground and
// background. A frame is painted into a fresh buffer and the renderer writes the
// cells that differ from the last frame.
//
//   Buffer buf({0, 0, 80, 24});
//   buf.set_string(1, 1, "héllo", Style{.fg = kRed}, 10);   // returns 5 (columns used)
//
// A wide grapheme takes its cell and marks the next one as its continuation
// (empty symbol); overwriting either half blanks the other. Writes outside the
// buffer's area are dropped, so callers need no bounds checks of their own.
//
// Thread safety: a plain value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/geometry.hpp"

namespace vantrel::term {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Colours to apply; an absent one leaves the cell's colour as it is.
struct Style {
    std::optional<Rgb> fg;
    std::optional<Rgb> bg;
    bool operator==(const Style&) const = default;
};

struct Cell {
    std::string symbol = " ";  // "" for the right half of a wide grapheme
    std::optional<Rgb> fg;     // absent: the terminal's default
    std::optional<Rgb> bg;
    bool operator==(const Cell&) const = default;
};

struct Span {
    std::string text;
    Style style;
};

// One row of text in pieces; `style` is applied to the whole row first (a list
// item's background).
struct Line {
    std::vector<Span> spans;
    Style style;
    Line() = default;
    Line(std::string text, Style s = {}) : spans{{std::move(text), s}} {}
    Line(std::vector<Span> s, Style row = {}) : spans(std::move(s)), style(row) {}
    std::size_t width() const;
};

class Buffer {
public:
    explicit Buffer(Rect area = {});

    const Rect& area() const { return area_; }
    const Cell& at(std::uint16_t x, std::uint16_t y) const;
    // The symbols of one row, joined (tests and the too-small notice).
    std::string row_text(std::uint16_t y) const;

    void set_style(Rect r, Style s);
    // Writes the text's graphemes from (x, y) rightwards, at most `max_width`
    // columns and never past the buffer's right edge; a grapheme that would not
    // fit whole is left out. Returns the columns used.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style s,
                             std::uint16_t max_width = 65535);
    // One grapheme (as set_string with a single one).
    void set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, Style s);
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width);

private:
    Cell* cell(std::uint16_t x, std::uint16_t y);
    void put(std::uint16_t x, std::uint16_t y, std::string symbol, unsigned width, Style s);

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace vantrel::term
