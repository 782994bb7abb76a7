/*
 * A single pass copies the text between double quotes and swaps in escapes where needed. Other
 * bytes go through unchanged, so UTF-8 text stays readable, and malformed UTF-8 is not detected.
 */
#include "encoding/quoted.hpp"

#include <cstdio>

namespace quenlo::encoding {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        char hex[16];
        switch (c) {
            // `continue` moves the outer loop on; with `break` the raw character would be appended
            // after its escape.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(hex, sizeof hex, "\\u{%x}", c);
            out += hex;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080..U+009F) are escaped like the C0 ones.
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
            out += hex;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace quenlo::encoding
