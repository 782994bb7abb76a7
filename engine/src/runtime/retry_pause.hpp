#pragma once
// The pause before trying again after a failure that may well last (an accept
// that found the process out of descriptors): the first pause is short, each
// failure in a row doubles it up to the longest, and a success starts over.
//
//   RetryPause pause;                       // 100 ms, 200 ms, 400 ms, ... 1 s, 1 s
//   if (failed) wait(pause.next()); else pause.reset();
//
// Thread safety: none; a pause belongs to the one loop that retries.

#include <algorithm>
#include <chrono>

namespace quenlo::runtime {

class RetryPause {
public:
    using Duration = std::chrono::milliseconds;

    constexpr RetryPause() = default;
    constexpr RetryPause(Duration first, Duration longest) : first_(first), longest_(std::max(first, longest)) {}

    // The pause after one more failure in a row.
    constexpr Duration next() {
        current_ = current_.count() == 0 ? first_ : std::min(current_ * 2, longest_);
        return current_;
    }
    // A success: the next failure pauses for the first pause again.
    constexpr void reset() { current_ = Duration{0}; }

private:
    Duration first_{100};
    Duration longest_{1000};
    Duration current_{0};
};

}  // namespace quenlo::runtime
