/*
 * Reads a key file whole through the shared bounded reader, capped at the PEM size limit.
 */
#include "broker/auth_mechanisms/key_file.hpp"

#include "files/bounded_file.hpp"

namespace quenlo::broker::auth_mechanisms {

std::expected<std::string, std::string> read_key_file(const std::filesystem::path& path) {
    return files::read_regular_file(path, files::kMaxPemFileBytes);
}

}  // namespace quenlo::broker::auth_mechanisms
