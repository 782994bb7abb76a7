#pragma once
// Tests only: runs a shell command and returns what it wrote to its standard
// output. The command brings its own cut-off (`timeout 15 mosquitto_sub ...`).

#include <array>
#include <cstdio>
#include <string>

namespace quenlo::test_support {

inline std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 512> chunk;
    while (std::fgets(chunk.data(), chunk.size(), pipe)) out += chunk.data();
    ::pclose(pipe);
    return out;
}

}  // namespace quenlo::test_support
