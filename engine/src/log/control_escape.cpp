/*
 * Finds control characters in UTF-8 text and rewrites them as visible escapes. has_controls and
 * escape_controls share the same two byte tests, which keeps their answers in step: emit in
 * log.cpp asks the first and calls the second only on a yes.
 */
#include "log/control_escape.hpp"

#include <fmt/format.h>

namespace quenlo::log {
namespace {

bool c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The lead byte of a UTF-8 encoded C1 control (0xC2 0x80 to 0xC2 0x9F).
bool c1_at(std::string_view text, std::size_t i) {
    // The size test precedes the read of the next byte, so a 0xc2 ending the text is not a match
    // and is kept.
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

void append_hex(std::string& out, unsigned char c) { fmt::format_to(std::back_inserter(out), "\\x{:02x}", c); }

}  // namespace

bool has_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (c0_or_del(static_cast<unsigned char>(text[i])) || c1_at(text, i)) return true;
    }
    return false;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c1_at(text, i)) {
            append_hex(out, c);
            // Advancing i here consumes the second byte, so the loop does not visit it again.
            append_hex(out, static_cast<unsigned char>(text[++i]));
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c0_or_del(c)) {
                    append_hex(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace quenlo::log
