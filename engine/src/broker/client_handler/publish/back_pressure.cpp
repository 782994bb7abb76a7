// Back-pressure from slow subscribers to the connections that publish to
// them. Routing a QoS 1 or 2 message into a full channel queues it past the
// capacity and names that subscriber (router/client_outbox.hpp); the
// publishing connection then handles no further PUBLISH (nor what must stay
// behind one: PUBREL, SUBSCRIBE, DISCONNECT, ...) until every such channel is
// down to half its hold (kHeldBacklog, or its capacity when that is smaller)
// and the hold over all channels lets it go (channel_outbox.hpp). A bridge
// whose outbound queue is full is named and waited for the same way. Its
// acknowledgements and PINGREQ are still handled and its own deliveries still
// go out, so two connections that publish to each other, or one that
// publishes to itself, keep moving. The client sees its PUBACK/PUBREC later
// and its in-flight window does the rest.
//
// A subscriber that drains nothing for kSlowSubscriberWait is marked stalled:
// publishers stop waiting for it and its overflow goes to its offline queue,
// within the queue limit, until its channel takes a message again.
//
// QoS 0 copies hold their publisher back too, once the subscriber's channel
// holds its hold mark (channel_outbox.hpp), but only for
// kLaggingSubscriberWait: a subscriber that has not drained by then is marked
// lagging and loses QoS 0 copies past its capacity, as it did before, instead
// of slowing its publishers to its own pace. Unless it took what the wait
// asked of it meanwhile (PublisherHold::keeps_up): then it drains, its other
// publishers kept it full, and this one waits on for it, the wait begun anew.

#include "broker/client_handler/client_handler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "broker/client_handler/channel_outbox.hpp"
#include "broker/client_handler/log_target.hpp"
#include "log/log.hpp"
#include "runtime/notify.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;

}  // namespace

bool ClientHandler::held_back() {
    if (!busy_ || busy_->slow.empty()) return false;
    router::SlowSubscribers& slow = busy_->slow;
    std::erase_if(slow, [](const std::shared_ptr<router::PublisherHold>& o) { return o->drained(); });
    if (slow.empty()) return false;
    if (ctx_->clock->mono() - busy_->held_since < hold_limit()) return true;
    if (!busy_->hold_acknowledged && wait_on_for_draining()) return true;
    if (busy_->hold_acknowledged) {
        QLOG_WARN(kPublishTarget, "Subscriber drains nothing; its overflow goes to its offline queue",
                  {{"publisher", std::string(client_id())}, {"subscribers", std::to_string(slow.size())}});
    }
    for (const auto& o : slow) {
        if (busy_->hold_acknowledged) o->mark_stalled();
        o->mark_lagging();
    }
    slow.clear();
    return false;
}

bool ClientHandler::wait_on_for_draining() {
    Busy& b = *busy_;
    b.slow_taken = router::keep_draining(b.slow, b.slow_taken);
    if (b.slow.empty()) return false;
    b.held_since = ctx_->clock->mono();
    return true;
}

std::chrono::steady_clock::duration ClientHandler::hold_limit() const {
    if (busy_->hold_acknowledged) return kSlowSubscriberWait;
    return kLaggingSubscriberWait;
}

asio::awaitable<void> ClientHandler::wait_for_slow_subscriber() {
    // One subscriber at a time: the loop checks all of them again after each wake.
    const std::shared_ptr<router::PublisherHold> first = busy_->slow.front();
    co_await first->wait_drained();
}

asio::awaitable<void> ClientHandler::wait_held_back() {
    // Rare, so the race's cost does not matter here.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer bound(co_await asio::this_coro::executor);
    bound.expires_after(hold_limit() - (ctx_->clock->mono() - busy_->held_since) + std::chrono::milliseconds(1));
    boost::system::error_code timer_ec;
    auto bound_wait = bound.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
    co_await (signals_->wake.wait() || wait_for_slow_subscriber() || std::move(bound_wait));
}

}  // namespace quenlo::broker::client_handler
