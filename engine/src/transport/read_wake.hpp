#pragma once
// What a stream that can tell when a read would not wait notifies, and
// whether a request for that is pending already (so asking again adds
// none). Shared: a pending request outlives the stream that made it.
// A stream that moves to another thread's reactor drops its pending request
// (Transport::move_to); that request's late completion wakes no one.
//
//   auto wake = std::make_shared<transport::ReadWake>();
//   transport.notify_when_readable(wake);
//   co_await wake->wake.wait();   // now try_read_some has something to say

#include <atomic>
#include <cstdint>

#include "runtime/notify.hpp"

namespace quenlo::transport {

struct ReadWake {
    runtime::Notify wake;
    std::atomic<bool> read_requested{false};
    // Requests dropped so far: a completion made before the last drop is stale.
    std::atomic<std::uint32_t> dropped{0};
    // Requests completed so far, stale ones too, counted before
    // read_requested is cleared: a stream tells by it whether its last read
    // that found it empty came after the last completion.
    std::atomic<std::uint32_t> completed{0};
};

}  // namespace quenlo::transport
