#pragma once
// Tests only: a file system that cannot take a write, for the stores that must
// say so. A 1 MiB tmpfs mounted at a directory for the object's life (root
// only: `mounted()` is false elsewhere, with the reason in `error()`), which a
// test fills up or remounts read-only.
//
//   SmallTmpfs disk(dir / "store");
//   if (!disk.mounted()) GTEST_SKIP() << disk.error();
//   disk.fill();     // no byte left: every write fails with ENOSPC
//   disk.unfill();   // room again

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quenlo::test_support {

class SmallTmpfs {
public:
    explicit SmallTmpfs(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Writes a filler file until the file system has no byte left.
    void fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> chunk(4096, 'x');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    void unfill() { std::filesystem::remove(filler()); }

    bool make_read_only() { return remount(MS_RDONLY); }
    bool make_writable() { return remount(0); }

private:
    std::filesystem::path filler() const { return dir_ / "filler"; }

    bool remount(unsigned long flags) {
        if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0) return true;
        error_ = std::strerror(errno);
        return false;
    }

    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace quenlo::test_support
