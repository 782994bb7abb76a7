#pragma once
// Test support: real command-line clients (mosquitto_pub, mosquitto_sub,
// openssl) run through the shell, each cut off after 20 s.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>

namespace quenlo::broker::server::testing {

// The tool is on the PATH.
inline bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// How a command ended: its exit status (-1 when it did not exit) and what it
// wrote to its standard output and error.
struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult run_with_status(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(("timeout 20 " + command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 512> chunk;
    while (std::fgets(chunk.data(), chunk.size(), pipe)) result.output += chunk.data();
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs the command and returns its standard output and error.
inline std::string run(const std::string& command) { return run_with_status(command).output; }

}  // namespace quenlo::broker::server::testing
