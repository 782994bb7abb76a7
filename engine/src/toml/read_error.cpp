/*
 * Carries a TOML read error outward through nested values and renders it as text. The first
 * position given stays, while each enclosing key goes in front of the path. Rendering points into
 * the document when position and text are both there, and otherwise falls back to message and key
 * path.
 */
#include "toml/read_error.hpp"

#include <algorithm>
#include <string_view>

namespace quenlo::toml {
namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters, not bytes: a UTF-8 sequence counts once.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continuation_byte(c); }));
}

// `doc` must not be empty, or `doc.size() - 1` wraps around; to_string checks this first.
std::string render_at(const std::string& message, Span span, std::string_view doc) {
    // A start at or beyond the end counts as the last byte.
    const std::size_t start = std::min(span.start, doc.size() - 1);
    std::size_t line_begin = 0;
    // At 0, `start - 1` would wrap and rfind would search the whole document, finding a later
    // line's feed.
    if (start > 0) {
        if (auto nl = doc.rfind('\n', start - 1); nl != std::string_view::npos) line_begin = nl + 1;
    }
    // A start on a line feed itself belongs to the line that it ends.
    std::size_t line_end = doc.find('\n', start);
    if (line_end == std::string_view::npos) line_end = doc.size();
    const std::size_t line_no = 1 + static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + line_begin, '\n'));
    const std::size_t column = 1 + characters(doc.substr(line_begin, start - line_begin));
    // Span 4 to 15 in "a = [1,\n 2]\n" is cut at the line feed, offset 7, giving three carets.
    const std::size_t value_end = std::clamp(span.end, start, line_end);
    const std::size_t carets = std::max<std::size_t>(1, characters(doc.substr(start, value_end - start)));

    const std::string number = std::to_string(line_no);
    const std::string gutter(number.size() + 1, ' ');
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
    out += gutter + "|\n";
    out += number + " | ";
    out += doc.substr(line_begin, line_end - line_begin);
    out += "\n";
    // Text starts one space behind the bar, so `column` spaces put the first caret under its
    // character.
    out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
    out += message + "\n";
    return out;
}

}  // namespace

std::string ReadError::to_string() const {
    if (span && !document.empty()) return render_at(message, *span, document);
    std::string out = message + "\n";
    if (!key_path.empty()) {
        out += "in `";
        for (std::size_t i = 0; i < key_path.size(); ++i) {
            if (i) out += '.';
            out += key_path[i];
        }
        out += "`\n";
    }
    return out;
}

ReadError ReadError::under_key(std::string key, Span value_span) && {
    key_path.insert(key_path.begin(), std::move(key));
    if (!span) span = value_span;
    return std::move(*this);
}

ReadError ReadError::at(Span value_span) && {
    if (!span) span = value_span;
    return std::move(*this);
}

}  // namespace quenlo::toml
