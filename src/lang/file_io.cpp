/*
 * Replaces a file's content through POSIX calls, returning the first error that isn't an
 * interrupted write.
 */
#include "lang/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vantrel::lang {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor on every path out of the calling function.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<void, std::error_code> write_whole_file(const std::string& path, std::string_view bytes) {
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) return std::unexpected(last_error());
    while (!bytes.empty()) {
        ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // A write may take only part of the bytes; the loop continues with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand because close can report an error too; -1 then keeps the destructor from
    // closing the number again.
    if (::close(file.fd) != 0) {
        file.fd = -1;
        return std::unexpected(last_error());
    }
    file.fd = -1;
    return {};
}

}  // namespace vantrel::lang
