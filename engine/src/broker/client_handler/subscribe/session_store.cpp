#include "broker/client_handler/subscribe/session_store.hpp"

#include <fmt/format.h>

#include "broker/storage/broker_storage.hpp"
#include "broker/storage/durable_sessions.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler::subscribe {

boost::asio::awaitable<void> change_session(SubscriptionContext& ctx, storage::SubscriptionChanges changes,
                                            std::string_view failure_text) {
    if (!ctx.session || !*ctx.session || changes.empty()) co_return;
    auto next = std::make_shared<storage::ClientSession>(**ctx.session);
    next->apply(changes);
    *ctx.session = next;
    if (!ctx.storage) co_return;
    // A session that outlives its connection has the change on disk before
    // the client hears of it: a crash must not bring the session back
    // without a subscription it was granted. One that ends with its
    // connection is written back with the other sessions.
    std::shared_ptr<const storage::ClientSession> record = std::move(next);
    Result<void> stored;
    if (record->expiry_interval != 0u) {
        stored = co_await storage::store_session_change_durably(*ctx.storage, std::move(record), std::move(changes));
    } else {
        stored = co_await ctx.storage->store_session(std::move(record));
    }
    if (!stored)
        QLOG_WARN("quenlo::broker::client_handler::subscribe",
                  fmt::format(fmt::runtime(failure_text), stored.error().to_string()));
}

}  // namespace quenlo::broker::client_handler::subscribe
