/*
 * Both overloads deal with an empty optional first and then wrap the value; text is copied byte by
 * byte, so anything but quotes and backslashes passes unchanged.
 */
#include "log/optional_debug.hpp"

#include <fmt/format.h>

namespace quenlo::log {

std::string optional_debug(const std::optional<std::string_view>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    for (const char c : *text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

std::string optional_debug(const std::optional<std::uint64_t>& number) {
    return number ? fmt::format("Some({})", *number) : "None";
}

}  // namespace quenlo::log
