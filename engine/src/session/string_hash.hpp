#pragma once
// Transparent string hashing, so that lookups by std::string_view in maps
// keyed by std::string allocate nothing.

#include <cstddef>
#include <functional>
#include <string_view>

namespace quenlo::session {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace quenlo::session
