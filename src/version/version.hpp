#pragma once
#include <string_view>

namespace vantrel {
// The program's version, e.g. "0.7.12".
std::string_view version();
}
