#pragma once
// The shortest decimal digits that read back as the same double, and where the
// decimal point stands among them; the writers lay them out as they need.
//
//   shortest_digits(1e23)   == {"1", 24}     100000000000000000000000
//   shortest_digits(1.5)    == {"15", 1}     1.5
//   shortest_digits(0.0015) == {"15", -2}    0.0015

#include <charconv>
#include <string>
#include <string_view>

namespace quenlo::encoding {

struct ShortestDigits {
    std::string digits;  // no leading or trailing zeros
    int point = 0;       // the value is 0.<digits> times 10^point
};

// `magnitude` is finite and greater than zero.
inline ShortestDigits shortest_digits(double magnitude) {
    // Scientific form gives the shortest round-trip digits of every double, e.g.
    // "1.8446744073709552e+19"; the fixed form would print 1e23 as its exact
    // binary value, 99999999999999991611392.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    (void)ec;
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e_pos = sci.find('e');
    ShortestDigits out;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') out.digits += c;
    auto exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    int exp10 = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    out.point = exp10 + 1;
    return out;
}

}  // namespace quenlo::encoding
