#include "cli/paths.hpp"

namespace vantrel::cli {

std::filesystem::path config_path(const CommandLine& cl) {
    return cl.config_path ? std::filesystem::path(*cl.config_path) : std::filesystem::path("broker.json");
}

std::filesystem::path token_file_path(const CommandLine& cl, const std::filesystem::path& temp_dir) {
    return cl.socket_path ? std::filesystem::path(*cl.socket_path) : temp_dir / "vantrel.ctl";
}

}  // namespace vantrel::cli
