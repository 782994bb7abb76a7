/*
 * A background thread sleeps until the destructor sets done_ or the grace period runs out; in the
 * latter case it ends the process itself.
 */
#include "runner/stop_deadline.hpp"

#include <cstdlib>
#include <string>

#include "control/token_file.hpp"
#include "log/log.hpp"

namespace vantrel::runner {

StopDeadline::StopDeadline(std::chrono::milliseconds grace, std::filesystem::path token_path)
    : thread_([this, grace, token = std::move(token_path)] {
          std::unique_lock lock(mutex_);
          // The predicate also catches a done_ set before this thread began to wait, so an early
          // destructor is not missed.
          if (done_cv_.wait_for(lock, grace, [this] { return done_; })) return;
          QLOG_ERROR("vantrel::daemon", "Daemon did not stop in time, ending it",
                     {{"grace_ms", std::to_string(grace.count())}});
          control::remove_token_file(token);
          std::_Exit(1);
      }) {}

StopDeadline::~StopDeadline() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
}

}  // namespace vantrel::runner
