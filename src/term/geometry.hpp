#pragma once
// Screen rectangles and the constraint layout that cuts them into rows and columns.
//
//   split(area, Direction::Vertical, {Length(3), Length(3), Min(8), Length(2)})
//
// Lengths and percentages (of the whole) are given first; what is left goes to the
// Min rows (the last one takes the remainder) or, without any, to the last piece.
// When the area is too small the pieces shrink from the last Min, then from the
// bottom up; nothing ever lies outside `area`.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vantrel::term {

// A screen coordinate from a signed one, clamped into 0..65535.
inline std::uint16_t clamp_u16(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 65535)); }

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    std::uint16_t right() const;   // x + width, saturating
    std::uint16_t bottom() const;  // y + height, saturating
    bool empty() const { return width == 0 || height == 0; }
    bool contains(std::uint16_t col, std::uint16_t row) const;
    // Shrunk by `m` on every side (empty when too small).
    Rect inner(std::uint16_t m) const;
    Rect intersect(const Rect& other) const;
    bool operator==(const Rect&) const = default;
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Percentage } kind;
    std::uint16_t value;
};
inline Constraint Length(std::uint16_t n) { return {Constraint::Kind::Length, n}; }
inline Constraint Min(std::uint16_t n) { return {Constraint::Kind::Min, n}; }
inline Constraint Percentage(std::uint16_t p) { return {Constraint::Kind::Percentage, p}; }

std::vector<Rect> split(Rect area, Direction dir, std::initializer_list<Constraint> constraints);

}  // namespace vantrel::term
