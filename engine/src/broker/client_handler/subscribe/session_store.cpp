#include "broker/client_handler/subscribe/session_store.hpp"

#include <fmt/format.h>

#include "broker/storage/broker_storage.hpp"
#include "log/log.hpp"

namespace quenlo::broker::client_handler::subscribe {

boost::asio::awaitable<void> store_session_copy(SubscriptionContext& ctx, std::string_view failure_text) {
    if (!ctx.storage || !ctx.session) co_return;
    if (auto r = co_await ctx.storage->store_session(*ctx.session); !r)
        QLOG_WARN("quenlo::broker::client_handler::subscribe",
                  fmt::format(fmt::runtime(failure_text), r.error().to_string()));
}

}  // namespace quenlo::broker::client_handler::subscribe
