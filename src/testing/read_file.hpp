#pragma once
// Tests only: a whole file's bytes, or an empty string when it cannot be read.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vantrel::testing {

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vantrel::testing
