#include "config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace vantrel::config {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
public:
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!released_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    void release() { released_ = true; }

private:
    int fd_;
    std::filesystem::path path_;
    bool released_ = false;
};

std::string random_suffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string s;
    for (int i = 0; i < 12; ++i) s += kChars[pick(gen)];
    return s;
}

// The kernel's own bound on links followed in one lookup (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

}  // namespace

std::expected<std::filesystem::path, std::string> final_link_target(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int followed = 0;; ++followed) {
        struct stat st {};
        // Anything lstat cannot see (a missing file, a missing directory) is
        // where the write lands, and the write reports what is wrong with it.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (followed == kMaxLinks) return std::unexpected(errno_text(ELOOP));
        std::error_code ec;
        std::filesystem::path target = std::filesystem::read_symlink(at, ec);
        if (ec) return std::unexpected(ec.message());
        // Joined, not normalised: ".." after a directory that is itself a link
        // must climb out of that link's target, as the kernel does.
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    int fd = -1;
    std::filesystem::path tmp;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    }
    if (fd < 0) return std::unexpected(errno_text(EEXIST));
    TempFile file(fd, tmp);
    // The creation mode is filtered by the umask; set it exactly.
    if (::fchmod(file.fd(), 0600) != 0) return std::unexpected(errno_text(errno));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.fd()) != 0) return std::unexpected(errno_text(errno));
    if (file.close() != 0) return std::unexpected(errno_text(errno));
    if (::rename(file.path().c_str(), path.c_str()) != 0) return std::unexpected(errno_text(errno));
    file.release();
    // Make the rename itself durable; a failure here leaves the new content in
    // place, so it is not reported.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace vantrel::config
