#include "runner/foreground_run.hpp"

#include "runner/input_pipe_for_tests.hpp"
#include "runner/scripted_engine_broker_for_tests.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

namespace vantrel::runner {
namespace {

using namespace std::chrono_literals;
using quenlo::MqttError;
using testing::EngineScript;
using testing::InputPipe;

// The run on a thread of its own, as the main thread would block in it.
std::future<error::AppResult<void>> run_in_background(std::shared_ptr<EngineScript> script, bool managed,
                                                      int input_fd) {
    return std::async(std::launch::async, [script, managed, input_fd] {
        return run_foreground(quenlo::broker::config::BrokerConfig{}, managed, testing::scripted_builder(script),
                              input_fd);
    });
}

bool fires_within(const quenlo::runtime::ShutdownSignal& signal, std::chrono::milliseconds within) {
    quenlo::runtime::Runtime rt{1};
    return rt.block_on(signal.wait_for(within));
}

TEST(ForegroundRun, RunsThatEndByThemselves) {
    struct Case {
        const char* name;
        std::optional<MqttError> build_error;
        bool no_sender;
        std::optional<MqttError> run_error;
        error::AppError expected;
    };
    const Case cases[] = {
        {"unbindable listener", MqttError::io("Address already in use"), false, std::nullopt,
         MqttError::io("Address already in use")},
        {"no stop", std::nullopt, true, std::nullopt, error::AppError("broker shutdown unavailable")},
        {"failed run", std::nullopt, false, MqttError::io("disk gone"), MqttError::io("disk gone")},
    };
    for (const Case& c : cases) {
        auto script = std::make_shared<EngineScript>();
        script->build_error = c.build_error;
        script->no_sender = c.no_sender;
        script->run_error = c.run_error;
        script->run_failure.trigger();
        InputPipe input;
        // Not managed: no watcher thread is left reading the pipe after the test.
        const auto result = run_foreground(quenlo::broker::config::BrokerConfig{}, false,
                                           testing::scripted_builder(script), input.read_end());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        EXPECT_FALSE(script->stop.is_triggered()) << c.name;
    }
}

// The parent closes our input while the broker is still starting: the stop waits
// for readiness, then the broker stops in order.
TEST(ForegroundRun, ManagedStopBeforeReadinessIsHeldUntilReady) {
    auto script = std::make_shared<EngineScript>();
    script->ready_at_start = false;
    InputPipe input;
    auto run = run_in_background(script, true, input.read_end());

    input.close_write();
    EXPECT_FALSE(fires_within(script->stop, 100ms));
    script->make_ready.trigger();

    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_FALSE(script->stopped_before_ready);
    EXPECT_TRUE(script->run_ended.is_triggered());
}

// Without managed mode the input means nothing; Ctrl+C stops the broker in order.
TEST(ForegroundRun, PlainRunIgnoresInputAndStopsOnCtrlC) {
    auto script = std::make_shared<EngineScript>();
    InputPipe input;
    auto run = run_in_background(script, false, input.read_end());
    // Built means the stop signals are caught already.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 2500 && script->builds == 0; ++i) std::this_thread::sleep_for(2ms);
        return script->builds == 1;
    }());

    input.write_byte();
    input.close_write();
    EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);

    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_TRUE(script->stop.is_triggered());
}

TEST(ForegroundRun, WorkerThreadsFromTheVariable) {
    EXPECT_EQ(worker_threads_from(nullptr), 0u);
    EXPECT_EQ(worker_threads_from(""), 0u);
    EXPECT_EQ(worker_threads_from("4x"), 0u);
    EXPECT_EQ(worker_threads_from("-2"), 0u);
    EXPECT_EQ(worker_threads_from("3"), 3u);
}

}  // namespace
}  // namespace vantrel::runner
