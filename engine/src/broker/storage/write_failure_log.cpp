#include "broker/storage/write_failure_log.hpp"

#include "broker/storage/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

Result<void> WriteFailureLog::note(const Path& path, Result<void> result) {
    std::uint64_t ended = 0;
    {
        std::lock_guard lock(mutex_);
        if (!result) {
            if (failures_++ == 0)
                QLOG_ERROR(kFileBackendTarget,
                           "Failed to write storage file " + path.string() + ": " + result.error().text());
            return result;
        }
        ended = failures_;
        failures_ = 0;
    }
    if (ended > 0)
        QLOG_INFO(kFileBackendTarget, "Storage writes succeed again after " + std::to_string(ended) + " failed writes");
    return result;
}

}  // namespace quenlo::broker::storage
