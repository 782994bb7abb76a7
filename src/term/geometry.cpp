/*
 * Does the rectangle arithmetic behind the screen layout. Right and bottom edges are exclusive,
 * one past the last cell, and stop at 65535 instead of wrapping; contains() and intersect() both
 * build on them. split() works in signed ints and in three passes: the wanted sizes, fitting their
 * sum to the area, then laying the pieces end to end.
 */
#include "term/geometry.hpp"

#include <algorithm>

namespace vantrel::term {
namespace {

std::uint16_t sat_add(std::uint16_t a, std::uint16_t b) {
    // The sum is taken in unsigned, so it cannot wrap: 65530 + 100 gives 65630, cut to 65535.
    const unsigned s = unsigned{a} + b;
    return static_cast<std::uint16_t>(std::min(s, 65535u));
}

}  // namespace

std::uint16_t Rect::right() const { return sat_add(x, width); }
std::uint16_t Rect::bottom() const { return sat_add(y, height); }

bool Rect::contains(std::uint16_t col, std::uint16_t row) const {
    return col >= x && col < right() && row >= y && row < bottom();
}

Rect Rect::inner(std::uint16_t m) const {
    if (width < 2 * m || height < 2 * m) return {sat_add(x, m), sat_add(y, m), 0, 0};
    return {static_cast<std::uint16_t>(x + m), static_cast<std::uint16_t>(y + m),
            static_cast<std::uint16_t>(width - 2 * m), static_cast<std::uint16_t>(height - 2 * m)};
}

Rect Rect::intersect(const Rect& o) const {
    const auto x1 = std::max(x, o.x);
    const auto y1 = std::max(y, o.y);
    const auto x2 = std::min(right(), o.right());
    const auto y2 = std::min(bottom(), o.bottom());
    // Rectangles that only touch have x2 == x1 and count as not overlapping.
    if (x2 <= x1 || y2 <= y1) return {x1, y1, 0, 0};
    return {x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
}

std::vector<Rect> split(Rect area, Direction dir, std::initializer_list<Constraint> constraints) {
    const int total = dir == Direction::Vertical ? area.height : area.width;
    std::vector<int> size;
    int last_min = -1;
    int i = 0;
    for (const auto& c : constraints) {
        switch (c.kind) {
            case Constraint::Kind::Length: size.push_back(c.value); break;
            case Constraint::Kind::Min: size.push_back(c.value); last_min = i; break;
            // Rounds down: 33 percent of 81 is 26. The cells lost this way are handed back below.
            case Constraint::Kind::Percentage: size.push_back(total * c.value / 100); break;
        }
        ++i;
    }
    int sum = 0;
    for (int s : size) sum += s;
    if (!size.empty() && sum < total) {
        size[last_min >= 0 ? last_min : size.size() - 1] += total - sum;
    } else if (sum > total) {
        int excess = sum - total;
        // The last Min gives way first, down to 0. With 4 rows for 3, 3, Min 8, 2 the excess is
        // 12: Min gives 8, the last piece 2, the second 2, leaving 3, 1, 0, 0.
        if (last_min >= 0) {
            const int cut = std::min(excess, size[last_min]);
            size[last_min] -= cut;
            excess -= cut;
        }
        for (auto it = size.rbegin(); excess > 0 && it != size.rend(); ++it) {
            const int cut = std::min(excess, *it);
            *it -= cut;
            excess -= cut;
        }
    }
    std::vector<Rect> out;
    int pos = dir == Direction::Vertical ? area.y : area.x;
    for (int s : size) {
        Rect r = area;
        if (dir == Direction::Vertical) {
            r.y = static_cast<std::uint16_t>(pos);
            r.height = static_cast<std::uint16_t>(s);
        } else {
            r.x = static_cast<std::uint16_t>(pos);
            r.width = static_cast<std::uint16_t>(s);
        }
        out.push_back(r);
        pos += s;
    }
    return out;
}

}  // namespace vantrel::term
