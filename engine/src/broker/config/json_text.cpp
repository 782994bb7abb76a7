/*
 * Writes string and double values as JSON text. Strings are escaped byte by byte onto the caller's
 * buffer, while a double is first printed in scientific form, split into digits and exponent, then
 * laid out again from those two parts. The functions share no state and can be called in any
 * order.
 */
#include "broker/config/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace quenlo::broker::config {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes are negative and would pass the c < 0x20 test below;
        // unsigned, they are copied as they are.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string format_json_f64(double value) {
    // Shortest round-trip digits in scientific form: "-1.2345e+02", "2e+00".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    std::string digits;
    for (; i < sci.size() && sci[i] != 'e'; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    // Skips the 'e'; atoi accepts the sign and leading zeros, so "+02" gives 2. Infinity and NaN
    // print without an 'e', so substr would throw here.
    const int exp10 = std::atoi(std::string(sci.substr(i + 1)).c_str());

    // The value is 0.<digits> * 10^point.
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;
    // Whole numbers: 100 has digits "1" and point 3, so two zeros are added, giving "100.0".
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // Here point < length, so a fractional digit remains: "12345" with point 3 gives "123.45".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // 0.00001 has point -4: four zeros, then "1".
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(point - 1);
    }
    return out;
}

}  // namespace quenlo::broker::config
