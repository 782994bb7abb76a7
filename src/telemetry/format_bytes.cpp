/*
 * Picks the largest unit that the count reaches and prints the quotient.
 */
#include "telemetry/format_bytes.hpp"

#include <fmt/format.h>

namespace vantrel::telemetry {

std::string format_bytes(std::uint64_t n) {
    constexpr std::uint64_t K = 1024;
    constexpr std::uint64_t M = K * 1024;
    constexpr std::uint64_t G = M * 1024;
    if (n < K) return fmt::format("{}B", n);
    const double d = static_cast<double>(n);
    // The unit is chosen before rounding, so 1048575 stays below M and prints as "1024.0K".
    if (n < M) return fmt::format("{:.1f}K", d / K);
    if (n < G) return fmt::format("{:.1f}M", d / M);
    return fmt::format("{:.1f}G", d / G);
}

}  // namespace vantrel::telemetry
