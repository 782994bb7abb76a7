#pragma once
// Facts that the About page states in every language. The contact and the channel are
// neutral placeholders (reserved example domain): an operator who wants real ones exports
// a template, edits the About lines and loads it as a pack file.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vantrel::lang::about {

inline constexpr std::string_view kContact = "vantrel@example.org";
inline constexpr std::string_view kChannel = "https://example.org/vantrel";
inline constexpr std::string_view kNoticesFile = "THIRD_PARTY_NOTICES.txt";
inline constexpr std::string_view kLicences = "MIT, Apache-2.0, BSD, ISC";
// The asynchronous runtime the engine runs on.
inline constexpr std::string_view kRuntime = "Boost.Asio";

inline std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

}  // namespace vantrel::lang::about
