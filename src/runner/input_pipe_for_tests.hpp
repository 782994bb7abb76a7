#pragma once
// Tests only: a pipe standing in for standard input; the test holds the writing end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace vantrel::runner::testing {

struct InputPipe {
    InputPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~InputPipe() {
        close_write();
        ::close(fds[0]);
    }
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;

    void write_byte() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int read_end() const { return fds[0]; }

    int fds[2] = {-1, -1};
};

}  // namespace vantrel::runner::testing
