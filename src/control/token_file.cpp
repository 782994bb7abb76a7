/*
 * Chooses the place of the control token file and writes, reads and removes it. Writing prepares
 * the directory first and reports failures as text; reading turns each failure into an empty
 * string, and removal ignores errors.
 */
#include "control/token_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/atomic_file.hpp"
#include "config/runtime_dir.hpp"
#include "config/text.hpp"

namespace vantrel::control {
namespace {

constexpr const char* kFileName = "vantrel.ctl";
// A token is 28 bytes; anything much longer is not a token file.
constexpr std::size_t kMaxTokenFile = 4096;

std::string private_dir_name() { return "vantrel-" + std::to_string(::geteuid()); }

std::string failure(const std::string& reason) { return "Не удалось записать токен управления: " + reason; }

}  // namespace

std::filesystem::path default_token_path(const std::filesystem::path& temp_dir) {
    // A relative or empty value counts as not set.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg) / kFileName;
    return temp_dir / private_dir_name() / kFileName;
}

std::expected<void, std::string> write_token_file(const std::filesystem::path& path, const std::string& token) {
    const auto dir = path.parent_path();
    if (dir.filename() == private_dir_name()) {
        // A shared temporary directory: the private directory must really be ours.
        if (auto ok = config::ensure_private_dir(dir); !ok) return std::unexpected(failure(ok.error()));
    } else if (!dir.empty()) {
        // An error here needs no report of its own: without the directory, the write below fails
        // and gives the reason.
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
    }
    if (auto ok = config::write_file_atomically(path, token); !ok) return std::unexpected(failure(ok.error()));
    return {};
}

std::string read_token_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[512];
    // Stops soon after the cap, however large the file. With full reads of 512 bytes, eight make
    // 4096 and a ninth makes 4608, which the check after the loop refuses.
    while (text.size() <= kMaxTokenFile) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A token read only in part must not be returned. A directory ends here too: it opens
            // for reading, but read fails.
            text.clear();
            break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() > kMaxTokenFile) return {};
    return std::string(config::trim(text));
}

void remove_token_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace vantrel::control
