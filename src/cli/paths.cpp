/*
 * Picks each path by whether the command line holds a value, not by checking that the file exists,
 * so a mistyped path is returned unchanged.
 */
#include "cli/paths.hpp"

#include "control/token_file.hpp"

namespace vantrel::cli {

std::filesystem::path config_path(const CommandLine& cl) {
    return cl.config_path ? std::filesystem::path(*cl.config_path) : std::filesystem::path("broker.json");
}

std::filesystem::path token_file_path(const CommandLine& cl, const std::filesystem::path& temp_dir) {
    return cl.socket_path ? std::filesystem::path(*cl.socket_path) : control::default_token_path(temp_dir);
}

}  // namespace vantrel::cli
