/*
 * Reports the copies lost in an overflow episode and decides, when a publisher's wait runs out,
 * whom it goes on waiting for by comparing counts from before and after.
 */
#include "broker/router/client_outbox.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "broker/router/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::router {

void warn_lost(std::string_view client_id, std::uint64_t lost) {
    QLOG_WARN(kTarget, fmt::format("Outbound queue of client {} was full and no storage is configured: dropped {} "
                                   "QoS 1 and 2 messages",
                                   client_id, lost));
}

TakenCounts taken_counts(const SlowSubscribers& slow) {
    TakenCounts counts;
    counts.reserve(slow.size());
    for (const auto& o : slow) counts.emplace_back(o.get(), o->taken());
    return counts;
}

TakenCounts keep_draining(SlowSubscribers& slow, const TakenCounts& before) {
    TakenCounts now;
    // The predicate has side effects, which is sound because erase_if calls it exactly once per
    // element.
    std::erase_if(slow, [&](const std::shared_ptr<PublisherHold>& o) {
        const std::uint64_t taken = o->taken();
        const auto was = std::ranges::find(before, o.get(), &TakenCounts::value_type::first);
        // With 200 counted before and 1224 now, keeps_up is asked about 1024. A subscriber without
        // an earlier count stays.
        if (was == before.end() || o->keeps_up(taken - was->second)) {
            now.emplace_back(o.get(), taken);
            return false;
        }
        o->mark_lagging();
        return true;
    });
    return now;
}

}  // namespace quenlo::broker::router
