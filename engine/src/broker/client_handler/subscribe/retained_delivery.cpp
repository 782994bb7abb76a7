// The connection's sending of the retained messages owed to its new
// subscriptions (retained_replay.hpp). It runs in the outbound drain, after
// the messages waiting for quota and before the channel, one batch per pass
// of the service loop so that acknowledgements and pings are still read
// during a long replay. QoS 0 copies go through the wire writer, whose flush
// waits for the socket; a QoS 1 or 2 copy without quota waits in `pending`
// like any other message, which pauses the replay until an acknowledgement.

#include "broker/client_handler/client_handler.hpp"

#include "broker/router/message_router.hpp"

namespace quenlo::broker::client_handler {
namespace {
namespace asio = boost::asio;
}  // namespace

void ClientHandler::take_live(std::vector<router::OutgoingMessage>& out) {
    // As in the drain: a full channel may have sent messages to the offline queue.
    if (ctx_->storage && outbound_rx_.size() >= outbound_rx_.capacity() && stored_queue_ == StoredQueue::Empty) {
        stored_queue_ = StoredQueue::Behind;
    }
    outbound_rx_.try_receive_many(out, outbound_rx_.size());
}

asio::awaitable<Result<void>> ClientHandler::serve_replays() {
    const storage::SystemTime now = ctx_->router->wall_now();
    for (std::size_t n = 0; n < kBatchLimit; ++n) {
        std::optional<router::OutgoingMessage> message = busy().replays.next(now);
        if (!message) break;
        // Only a QoS 2 message's stored record waits: the others make no frame.
        Now<Result<SendOutcome>> step = send_publish(*message);
        if (auto* wait = std::get_if<1>(&step)) step = co_await std::move(*wait);
        Result<SendOutcome>& sent = std::get<0>(step);
        if (!sent) co_return fail(sent.error());
        if (waits(*sent)) {
            busy().pending.push_back(std::move(*message));
            break;
        }
        if (writer().over_threshold()) {
            if (auto w = co_await writer().flush(transport_); !w) co_return w;
        }
    }
    co_return Result<void>{};
}

}  // namespace quenlo::broker::client_handler
