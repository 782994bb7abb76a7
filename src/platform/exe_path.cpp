#include "platform/exe_path.hpp"

namespace vantrel::platform {

std::expected<std::filesystem::path, std::error_code> current_exe() {
    // The kernel keeps the link right even when the program was started through a
    // relative path or a symbolic link, unlike argv[0].
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return path;
}

}  // namespace vantrel::platform
