/*
 * A bounded queue plus a running count: a line's number is not stored but worked out from both
 * under one lock.
 */
#include "telemetry/log_ring.hpp"

namespace vantrel::telemetry {

void LogRing::push(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= kLogRingCapacity) lines_.pop_front();
    lines_.push_back(std::move(line));
    ++total_;
}

LogRing::Since LogRing::since(std::uint64_t seq) const {
    std::lock_guard lock(mutex_);
    Since out;
    out.total = total_;
    if (seq >= total_) return out;
    const std::uint64_t held = lines_.size();
    // After 350 pushes 300 lines are held, so first is 50; since(340) then skips 290 and returns
    // 10.
    const std::uint64_t first = total_ > held ? total_ - held : 0;
    const std::uint64_t skip = seq > first ? seq - first : 0;
    out.lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end());
    return out;
}

std::uint64_t LogRing::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace vantrel::telemetry
