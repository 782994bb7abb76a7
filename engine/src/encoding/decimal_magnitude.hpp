#pragma once
// Which way a decimal number text left the range of a double.

#include <algorithm>
#include <string_view>

namespace quenlo::encoding {

// A decimal text without sign ("123.4e500") that std::from_chars found out of
// range: true when it is too large, that is when its first significant digit
// stands at 10^0 or above; false when it is too small (its double is then zero).
inline bool decimal_too_large(std::string_view text) {
    std::size_t i = 0;
    long long count = 0;        // significand digits seen
    long long int_digits = -1;  // digits before the point, once it is seen
    long long leading = -1;     // index of the first non-zero digit
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            int_digits = count;
            continue;
        }
        if (leading < 0 && text[i] != '0') leading = count;
        ++count;
    }
    if (int_digits < 0) int_digits = count;
    if (leading < 0) return false;
    long long exp = 0;
    bool negative_exp = false;
    if (i < text.size()) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exp = text[i++] == '-';
        for (; i < text.size(); ++i) exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1'000'000'000LL);
    }
    return int_digits - leading - 1 + (negative_exp ? -exp : exp) >= 0;
}

}  // namespace quenlo::encoding
