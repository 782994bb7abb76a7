#pragma once
// Reports failed record writes once per burst. On a full or read-only disk
// every message fails the same way; one line says so instead of one per
// message:
//
//   ERROR  Failed to write storage file <path>: Failed to write temp file: No space left on device
//   (the failures that follow are only counted)
//   INFO   Storage writes succeed again after 300 failed writes
//
// A burst is the run of failures between two successful writes.
//
// Thread safety: every member may run on any thread at once.

#include <cstdint>
#include <mutex>

#include "broker/storage/file_ops.hpp"

namespace quenlo::broker::storage {

class WriteFailureLog {
public:
    // Passes `result` through, noting it for the burst.
    Result<void> note(const Path& path, Result<void> result);

private:
    std::mutex mutex_;
    std::uint64_t failures_ = 0;
};

}  // namespace quenlo::broker::storage
