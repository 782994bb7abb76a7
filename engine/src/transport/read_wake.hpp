#pragma once
// What a stream that can tell when a read would not wait notifies, and
// whether a request for that is pending already (so asking again adds
// none). Shared: a pending request outlives the stream that made it.
//
//   auto wake = std::make_shared<transport::ReadWake>();
//   transport.notify_when_readable(wake);
//   co_await wake->wake.wait();   // now try_read_some has something to say

#include <atomic>

#include "runtime/notify.hpp"

namespace quenlo::transport {

struct ReadWake {
    runtime::Notify wake;
    std::atomic<bool> read_requested{false};
};

}  // namespace quenlo::transport
