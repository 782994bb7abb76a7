#include "files/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quenlo::files {
namespace {

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::string too_large(std::size_t max_bytes) { return "larger than " + std::to_string(max_bytes) + " bytes"; }

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes nothing
    // for a regular file, the only kind read.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(system_text(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(system_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        return std::unexpected(too_large(max_bytes));

    // The file may grow while it is read: one byte past the limit tells.
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    while (true) {
        if (have == out.size()) {
            if (out.size() > max_bytes) return std::unexpected(too_large(max_bytes));
            out.resize(std::min(max_bytes + 1, out.size() + 65536));
        }
        const ssize_t n = ::read(file.fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > max_bytes) return std::unexpected(too_large(max_bytes));
    out.resize(have);
    return out;
}

}  // namespace quenlo::files
