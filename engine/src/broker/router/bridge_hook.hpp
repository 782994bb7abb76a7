#pragma once
// Where routed messages leave for the bridges. The bridge manager implements
// it; the router holds it weakly and offers every message routed with
// forwarding on (a message that came in over a bridge is routed with it
// off), after local delivery. The hook must not wait: it hands the message
// to the bridges' own tasks. It leaves out what no bridge maps, "$SYS/"
// topics among them, at the cost of that test alone. A bridge whose outbound
// queue is full adds itself to `slow` (when given), as a full subscriber
// does, so that the publisher holds back.

#include "broker/router/client_outbox.hpp"
#include "codec/packet.hpp"

namespace quenlo::broker::router {

class BridgeHook {
public:
    virtual ~BridgeHook() = default;
    virtual void handle_outgoing(const codec::PublishPacket& publish, SlowSubscribers* slow) = 0;
};

}  // namespace quenlo::broker::router
