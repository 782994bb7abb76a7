#pragma once
// The paths a run works with, derived once the command line is read.

#include "cli/command_line.hpp"

#include <filesystem>

namespace vantrel::cli {

// The settings file: the one given, else "broker.json" in the working directory.
std::filesystem::path config_path(const CommandLine& cl);

// The control token file: "--socket", else the private default
// (control/token_file.hpp) under `temp_dir`, the system temporary directory.
std::filesystem::path token_file_path(const CommandLine& cl, const std::filesystem::path& temp_dir);

}  // namespace vantrel::cli
