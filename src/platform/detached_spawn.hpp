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

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel::platform {

std::expected<void, std::error_code> spawn_detached(const std::filesystem::path& exe,
                                                    const std::vector<std::string>& args);

}  // namespace vantrel::platform
