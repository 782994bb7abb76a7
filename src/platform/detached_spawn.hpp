#pragma once
// Starting a program that outlives us and owns no terminal: how the terminal
// interface starts the background daemon (its own executable with --headless,
// --config and --socket).
//
//   spawn_detached(*current_exe(), {"--headless", "--config", cfg, "--socket", token});
//
// The program runs in a session of its own (no controlling terminal, so closing
// the terminal sends it no hang-up), with standard input, output and error on
// /dev/null, and is handed to init at once, so it never lingers as a zombie of
// ours. An executable that cannot be started is reported, not silently lost.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel::platform {

std::expected<void, std::error_code> spawn_detached(const std::filesystem::path& exe,
                                                    const std::vector<std::string>& args);

// The same program in a session of its own on /dev/null, but still our child: the
// caller can watch it end (waitpid with WNOHANG) and must reap it once it has.
// Used where an early end must be reported with its exit status.
std::expected<pid_t, std::error_code> spawn_session_child(const std::filesystem::path& exe,
                                                          const std::vector<std::string>& args);

}  // namespace vantrel::platform
