#pragma once
#include <string_view>

namespace vantrel {
// The program's version, e.g. "0.1.0".
std::string_view version();
}
