/*
 * Splits a console line into words and lowercases text, both by walking UTF-8 one code point at a
 * time through next_code_point, so that white space and letters outside ASCII are handled too.
 */
#include "console_cmd/words.hpp"

#include <utf8proc.h>

#include "config/text.hpp"

namespace vantrel::console_cmd {
namespace {

// The code point at `pos` and its length, or -1 with length 1 for a malformed byte.
utf8proc_int32_t next_code_point(std::string_view text, std::size_t pos, std::size_t& len) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    // Length 1 on failure keeps both loops moving past a bad byte. Callers ask only while pos is
    // inside the text, so there is a byte to skip.
    if (n <= 0) {
        len = 1;
        return -1;
    }
    len = static_cast<std::size_t>(n);
    return cp;
}

}  // namespace

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string current;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t len = 1;
        auto cp = next_code_point(line, pos, len);
        if (cp >= 0 && config::is_white_space(static_cast<char32_t>(cp))) {
            // Runs of white space add no empty words: "a  b" gives "a" and "b".
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(line.substr(pos, len));
        }
        pos += len;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 1;
        auto cp = next_code_point(text, pos, len);
        // Malformed bytes are copied unchanged, not dropped.
        if (cp < 0) {
            out.append(text.substr(pos, len));
        } else {
            // Four bytes is the longest UTF-8 encoding of a code point.
            utf8proc_uint8_t buf[4];
            auto n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
        pos += len;
    }
    return out;
}

}  // namespace vantrel::console_cmd
