/*
 * Checks which events end wait_for_stop with and without managed mode, using a pipe as the input
 * and signals raised in the test process. The fixture spawns the wait on a runtime and hands back
 * a latch, which the tests then watch for a limited time.
 */
#include "runner/stop_request.hpp"

#include "runner/input_pipe_for_tests.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace vantrel::runner {
namespace {

using namespace std::chrono_literals;
using quenlo::runtime::ShutdownSignal;

using testing::InputPipe;

class WaitForStop : public ::testing::Test {
protected:
    // Starts the wait on the runtime; the returned latch fires when it completes.
    ShutdownSignal start(bool managed) {
        ShutdownSignal done;
        // The values are passed as parameters, not captured: the coroutine's frame keeps its
        // parameters, while the lambda object is gone once this statement ends.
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
    // Shows that the wait was still open before the byte came, so the byte is what ends it.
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
    // Without a watcher in place, SIGTERM's default action would end the test program.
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
