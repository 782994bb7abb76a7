#pragma once
// The one way log lines show an optional value: `Some("alice")`, `Some(30)` or
// `None`. Text is quoted with its quotes and backslashes escaped; the log
// itself escapes control characters when it writes the line.
//
//   optional_debug(std::optional<std::string_view>("a\"b"))  == R"(Some("a\"b"))"
//   optional_debug(std::optional<std::uint32_t>(30))         == "Some(30)"
//   optional_debug(std::optional<std::uint32_t>())           == "None"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::log {

std::string optional_debug(const std::optional<std::string_view>& text);
std::string optional_debug(const std::optional<std::uint64_t>& number);

}  // namespace quenlo::log
