#include "runner/stop_request.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>

namespace vantrel::runner {
namespace {

using namespace std::chrono_literals;
using quenlo::runtime::ShutdownSignal;

// A pipe standing in for standard input; the test holds the writing end.
struct InputPipe {
    InputPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~InputPipe() {
        close_write();
        ::close(fds[0]);
    }
    void write_byte() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int read_end() const { return fds[0]; }

    int fds[2] = {-1, -1};
};

class WaitForStop : public ::testing::Test {
protected:
    // Starts the wait on the runtime; the returned latch fires when it completes.
    ShutdownSignal start(bool managed) {
        ShutdownSignal done;
        rt_.spawn([](bool managed, const platform::StopSignals* stops, int fd, ShutdownSignal done)
                      -> boost::asio::awaitable<void> {
            co_await wait_for_stop(managed, *stops, fd);
            done.trigger();
        }(managed, &stops_, input_.read_end(), done));
        return done;
    }
    bool completes(const ShutdownSignal& done, std::chrono::milliseconds within) {
        return rt_.block_on(done.wait_for(within));
    }

    quenlo::runtime::Runtime rt_{2};
    platform::StopSignals stops_{rt_.executor()};
    InputPipe input_;
};

TEST_F(WaitForStop, ManagedRunStopsOnOneByteOfInput) {
    auto done = start(true);
    EXPECT_FALSE(completes(done, 50ms));
    input_.write_byte();
    EXPECT_TRUE(completes(done, 5s));
}

TEST_F(WaitForStop, ManagedRunStopsWhenInputCloses) {
    auto done = start(true);
    input_.close_write();
    EXPECT_TRUE(completes(done, 5s));
}

TEST_F(WaitForStop, InputIsIgnoredWithoutManagedMode) {
    auto done = start(false);
    input_.write_byte();
    input_.close_write();
    EXPECT_FALSE(completes(done, 200ms));
}

TEST_F(WaitForStop, SigtermStopsBothKindsOfRun) {
    ASSERT_TRUE(stops_.watching());
    auto plain = start(false);
    auto managed = start(true);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(completes(plain, 5s));
    EXPECT_TRUE(completes(managed, 5s));
}

// A signal that comes before anyone waits is kept, not lost and not fatal.
TEST_F(WaitForStop, SignalBeforeTheWaitIsKept) {
    ASSERT_EQ(::raise(SIGINT), 0);
    auto done = start(false);
    EXPECT_TRUE(completes(done, 5s));
}

}  // namespace
}  // namespace vantrel::runner
