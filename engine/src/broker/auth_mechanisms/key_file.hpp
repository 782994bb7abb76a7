#pragma once
// Key and secret files are read whole as bytes, once, when the provider is
// built; a changed file takes effect when the authentication chain is built
// again.

#include <expected>
#include <filesystem>
#include <string>

namespace quenlo::broker::auth_mechanisms {

// The file's bytes, or why it cannot be read: the operating system's text, or
// the refusal of a file that is not regular or too large (files/bounded_file.hpp).
std::expected<std::string, std::string> read_key_file(const std::filesystem::path& path);

}  // namespace quenlo::broker::auth_mechanisms
