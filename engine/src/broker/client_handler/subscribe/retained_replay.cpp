/*
 * Queues and hands out what a connection owes its new subscriptions: start() takes one
 * subscription's live messages and retained records together, and next() yields them one by one
 * until the queue is empty. Replays are finished in the order they were started. A retained record
 * stays a shared pointer until next() reaches it and builds its message.
 */
#include "broker/client_handler/subscribe/retained_replay.hpp"

#include "broker/client_handler/log_target.hpp"
#include "broker/router/message_router.hpp"
#include "broker/storage/retained_message.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler::subscribe {

void ReplayQueue::start(const router::MessageRouter& router, std::string_view filter, codec::QoS granted,
                        codec::ProtocolVersion version, std::optional<std::uint32_t> subscription_id) {
    Replay replay;
    // The channel first, the store after: whatever the store holds by then was
    // routed no later than what is in the channel.
    if (take_live_) take_live_(replay.live);
    replay.records = router.retained_records(filter);
    QLOG_DEBUG(kSubscribeTarget, "Retained messages found for subscription",
               {{"topic", std::string(filter)}, {"count", std::to_string(replay.records.size())}});
    // Live messages alone still queue a replay: they have already left the channel and would be
    // lost otherwise.
    if (replay.live.empty() && replay.records.empty()) return;
    replay.granted = granted;
    replay.version = version;
    replay.subscription_id = subscription_id;
    replays_.push_back(std::move(replay));
}

std::optional<router::OutgoingMessage> ReplayQueue::next(storage::SystemTime now) {
    while (!replays_.empty()) {
        Replay& r = replays_.front();
        if (r.next_live < r.live.size()) return std::move(r.live[r.next_live++]);
        while (r.next_record < r.records.size()) {
            // The index moves on before the expiry check, so a skipped record is not seen again.
            std::shared_ptr<const storage::RetainedMessage> record = std::move(r.records[r.next_record++]);
            if (record->is_expired(now)) continue;
            QLOG_DEBUG(kSubscribeTarget, "Queuing retained message for delivery",
                       {{"topic", record->topic},
                        {"qos", std::to_string(codec::qos_value(record->qos))},
                        {"payload_len", std::to_string(record->payload.size())},
                        {"retain", record->retain ? "true" : "false"}});
            router::OutgoingMessage m;
            // A record stored at QoS 2 with a grant of 1 goes out at 1; one stored at 0 stays at
            // 0.
            m.qos = codec::min_qos(record->qos, r.granted);
            m.retain = true;
            m.protocol_version = r.version;
            m.subscription_id = r.subscription_id;
            m.body = router::make_routed_body(record->to_publish(now));
            return m;
        }
        // Ends the life of `r`; the loop then takes the next replay, so a replay whose last
        // records expired does not end the queue early.
        replays_.erase(replays_.begin());
    }
    return std::nullopt;
}

}  // namespace quenlo::broker::client_handler::subscribe
