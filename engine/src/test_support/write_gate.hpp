#pragma once
// Tests only: a write made as slow as a test needs, without sleeps. A FIFO
// stands where a writer is about to create its file (a temporary file of an
// atomic write), so the writer stays in its open() until the test lets it
// through. Let through, it writes into the test, which reads and drops the
// bytes; its fsync then fails (a FIFO cannot be synced), so the write ends as
// one cut off by a failing disk, and the writer removes the FIFO with its
// temporary file.
//
//   WriteGate gate(dir / "retained/snapshot-b.tmp");
//   ...                // the next write of snapshot-b.json waits in open()
//   gate.release();    // lets it through and reads until it closes

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace quenlo::test_support {

class WriteGate {
public:
    explicit WriteGate(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_.parent_path());
        ok_ = ::mkfifo(path_.c_str(), 0600) == 0;
    }
    ~WriteGate() { release(); }
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

    bool ok() const { return ok_; }

    // Lets a writer held in open() through and reads until it closes; the
    // bytes it wrote. A writer that does not come within 10 s is not waited
    // for. Once only.
    std::size_t release() {
        if (!ok_ || released_) return 0;
        released_ = true;
        // Opened for both, the FIFO has a reader at once (the writer's open
        // returns) and a writer of ours (no end of file before the writer's
        // first bytes). The reader is opened through that descriptor, not by
        // the path: a quick writer may have written, failed and removed the
        // FIFO before this thread runs again.
        const int both = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (both < 0) return 0;
        const std::string same = "/proc/self/fd/" + std::to_string(both);
        const int reader = ::open(same.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        pollfd first{reader, POLLIN, 0};
        while (reader >= 0 && ::poll(&first, 1, 10'000) < 0 && errno == EINTR) {
        }
        ::close(both);
        std::size_t bytes = 0;
        if (reader >= 0) {
            ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK);
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(reader, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                bytes += static_cast<std::size_t>(n);
            }
            ::close(reader);
        }
        return bytes;
    }

private:
    std::filesystem::path path_;
    bool ok_ = false;
    bool released_ = false;
};

}  // namespace quenlo::test_support
