#include "broker/client_handler/subscribe/session_store.hpp"

#include <fmt/format.h>

#include "broker/storage/broker_storage.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler::subscribe {

boost::asio::awaitable<void> change_session(SubscriptionContext& ctx,
                                            std::function<void(storage::ClientSession&)> change,
                                            std::string_view failure_text) {
    if (!ctx.session || !*ctx.session) co_return;
    auto next = std::make_shared<storage::ClientSession>(**ctx.session);
    change(*next);
    *ctx.session = next;
    if (!ctx.storage) co_return;
    // Written back with the other sessions, not here: a client that
    // subscribes one filter at a time would otherwise have its whole list
    // written per filter. The connection's end writes it before anything can
    // be queued for the client.
    const Result<void> stored =
        co_await ctx.storage->store_session(std::shared_ptr<const storage::ClientSession>(std::move(next)));
    if (!stored)
        QLOG_WARN("quenlo::broker::client_handler::subscribe",
                  fmt::format(fmt::runtime(failure_text), stored.error().to_string()));
}

}  // namespace quenlo::broker::client_handler::subscribe
