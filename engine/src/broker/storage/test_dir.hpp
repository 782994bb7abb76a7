#pragma once
// A fresh directory for one test (test_support/temp_dir.hpp) and file helpers.
// Test-only.

#include "test_support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace quenlo::broker::storage::testing {

using TestDir = test_support::TempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quenlo::broker::storage::testing
