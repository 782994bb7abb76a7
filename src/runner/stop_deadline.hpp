#pragma once
// The last word on a stop: once the daemon was told to stop (SIGTERM, SIGINT,
// Shutdown), it is gone within the grace period even when something it waits
// for never ends (a control request that holds the state, a broker that does
// not stop). Past the grace period the deadline logs an ERROR, removes the
// token file so that no client looks for a dead daemon, and ends the process
// at once with exit code 1, which for the broker's storage is a crash.
//
//   { StopDeadline deadline(kStopGrace, token_path); /* the orderly stop */ }
//
// Dropping the deadline (the stop was orderly) lets the process go on; the
// daemon drops it too before it waits for a retained snapshot still being
// written, which ends by itself.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vantrel::runner {

// The broker's stop (at most 3 s), after a request that holds the state (a restart: at
// most 3 s); a response still being written (at most 3 s) ends meanwhile.
inline constexpr std::chrono::seconds kStopGrace{8};

class StopDeadline {
public:
    StopDeadline(std::chrono::milliseconds grace, std::filesystem::path token_path);
    ~StopDeadline();
    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace vantrel::runner
