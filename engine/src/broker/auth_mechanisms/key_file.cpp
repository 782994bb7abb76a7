#include "broker/auth_mechanisms/key_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quenlo::broker::auth_mechanisms {

std::expected<std::string, std::string> read_key_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()).message());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error).message());
    return bytes;
}

}  // namespace quenlo::broker::auth_mechanisms
