#pragma once
// The sending end of one connection's bounded outbound channel, as the router
// sees it. The connection task owns the channel; the router only ever tries a
// send that does not wait, so a slow subscriber never holds up a publisher.
//
// Thread safety: try_send may be called from any thread at any time.

namespace quenlo::broker::router {

struct OutgoingMessage;

enum class SendResult { Sent, Full, Closed };

class ClientOutbox {
public:
    virtual ~ClientOutbox() = default;
    // Puts the message into the channel when there is room; never waits.
    // On Full or Closed the message is left unchanged for the caller.
    virtual SendResult try_send(OutgoingMessage& message) = 0;
};

}  // namespace quenlo::broker::router
