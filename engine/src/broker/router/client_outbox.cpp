#include "broker/router/client_outbox.hpp"

#include <fmt/format.h>

#include "broker/router/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::router {

void warn_lost(std::string_view client_id, std::uint64_t lost) {
    QLOG_WARN(kTarget, fmt::format("Outbound queue of client {} was full and no storage is configured: dropped {} "
                                   "QoS 1 and 2 messages",
                                   client_id, lost));
}

}  // namespace quenlo::broker::router
