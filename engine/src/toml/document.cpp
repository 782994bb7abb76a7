/*
 * Looks up table entries and converts number literals to the type a reader asks for. Integers keep
 * sign and magnitude apart, and the narrower conversions go through the 128-bit ones, so the
 * handling of sign and overflow is settled there. A conversion that cannot hold the value returns
 * nullopt and leaves the literal unchanged, so the caller can still print it with decimal().
 * Floats stay as text until to_f64 parses them.
 */
#include "toml/document.hpp"

#include "encoding/decimal_magnitude.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quenlo::toml {
namespace {

constexpr UInt128 i128_limit = UInt128(1) << 127;  // |min| of a signed 128-bit value

// Digits come out lowest first and are reversed at the end. The loop body runs once even for 0,
// which gives "0" and not an empty string.
std::string digits(UInt128 v) {
    std::string out;
    do {
        out += static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

const Value* Table::find(std::string_view key) const {
    // The binary search is right only while the entries are in ascending key order. Code that
    // inserts through the mutable entries() has to keep that order, or existing keys are missed.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return std::string_view(e.key) < k; });
    if (it == entries_.end() || it->key != key) return nullptr;
    return &it->value;
}

bool Table::operator==(const Table& other) const { return entries_ == other.entries_; }

std::optional<UInt128> Integer::to_u128() const {
    // Negative zero passes, because its value is 0; other negative numbers have no unsigned form.
    if (magnitude_overflows || (negative && magnitude != 0)) return std::nullopt;
    return magnitude;
}

std::optional<Int128> Integer::to_i128() const {
    if (magnitude_overflows) return std::nullopt;
    if (!negative) {
        if (magnitude >= i128_limit) return std::nullopt;
        return static_cast<Int128>(magnitude);
    }
    if (magnitude > i128_limit) return std::nullopt;
    // The magnitude 2^127 has no positive Int128, so the minimum is returned directly instead of
    // by negating a cast value.
    if (magnitude == i128_limit) return std::numeric_limits<Int128>::min();
    return -static_cast<Int128>(magnitude);
}

std::optional<std::int64_t> Integer::to_i64() const {
    auto v = to_i128();
    // The bounds are compared in 128 bits, before the narrowing cast could drop high bits.
    if (!v || *v < std::numeric_limits<std::int64_t>::min() || *v > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

std::optional<std::uint64_t> Integer::to_u64() const {
    auto v = to_u128();
    if (!v || *v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

std::string Integer::decimal() const {
    std::string_view prefix;
    if (magnitude_overflows) {
        // Past 128 bits the digits are gone; say which bound the number passed.
        prefix = negative ? "less than -" : "more than ";
    } else if (negative && magnitude != 0) {
        prefix = "-";  // -0 is zero, shown without its sign
    }
    std::string number = digits(magnitude);
    std::string out;
    out.reserve(prefix.size() + number.size());
    out.append(prefix).append(number);
    return out;
}

std::optional<double> Float::to_f64() const {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        // The sign is taken off by hand because from_chars accepts no leading '+'. It is put back
        // only on return.
        rest.remove_prefix(1);
    }
    double magnitude = 0;
    if (rest == "inf") {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (rest == "nan") {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else {
        // from_chars would also take "infinity" and hex forms; only a decimal text gets here.
        if (rest.empty() || !(rest[0] >= '0' && rest[0] <= '9')) return std::nullopt;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude,
                                         std::chars_format::general);
        // The whole text has to be used: "1.5x" stops at the 'x' and gives no value.
        if (end != rest.data() + rest.size()) return std::nullopt;
        // from_chars reports too large and too small with the same error code, so the text itself
        // decides: "1e400" gives none, while "1e-400" becomes 0.
        if (ec == std::errc::result_out_of_range) {
            if (encoding::decimal_too_large(rest)) return std::nullopt;
            magnitude = 0;
        } else if (ec != std::errc{} || std::isinf(magnitude)) {
            return std::nullopt;
        }
    }
    // Negating last keeps the sign of a zero: "-0.0" and "-1e-400" both give -0.0.
    return negative ? -magnitude : magnitude;
}

}  // namespace quenlo::toml
