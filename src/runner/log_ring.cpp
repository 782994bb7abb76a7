/*
 * Keeps the daemon's latest status lines and last failure text behind one mutex per object.
 * Readers get copies, so nothing they hold changes with a later push or set.
 */
#include "runner/log_ring.hpp"

namespace vantrel::runner {

void LogRing::push(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() == kCapacity) lines_.pop_front();
    lines_.push_back(std::move(line));
    ++total_;
}

std::vector<std::string> LogRing::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::uint64_t LogRing::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

LogRing::Since LogRing::since(std::uint64_t seq) const {
    std::lock_guard lock(mutex_);
    Since out;
    out.total = total_;
    if (seq >= total_) return out;
    // Number of the oldest held line, since push counts each line it stores. After 350 pushes it
    // is 50, so seq 340 skips 290 and seq 49 skips none.
    const std::uint64_t first = total_ - lines_.size();
    const std::uint64_t skip = seq > first ? seq - first : 0;
    out.lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end());
    return out;
}

void LastError::set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

void LastError::clear() {
    std::lock_guard lock(mutex_);
    text_.reset();
}

std::optional<std::string> LastError::get() const {
    std::lock_guard lock(mutex_);
    return text_;
}

}  // namespace vantrel::runner
