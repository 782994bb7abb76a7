#pragma once
// Test support: real command-line clients (mosquitto_pub, mosquitto_sub) run
// through the shell, each cut off after 15 s.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quenlo::broker::server::testing {

// The tool is on the PATH.
inline bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the command and returns its standard output and error.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(("timeout 15 " + command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 512> chunk;
    while (std::fgets(chunk.data(), chunk.size(), pipe)) out += chunk.data();
    ::pclose(pipe);
    return out;
}

}  // namespace quenlo::broker::server::testing
