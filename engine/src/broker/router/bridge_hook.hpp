#pragma once
// Where routed messages leave for the bridges. The bridge manager implements
// it; the router holds it weakly and offers every message routed with
// forwarding on (a message that came in over a bridge is routed with it
// off), after local delivery. The hook must not wait: it hands the message
// to the bridges' own tasks. It leaves out what no bridge maps, "$SYS/"
// topics among them, at the cost of that test alone.

#include "codec/packet.hpp"

namespace quenlo::broker::router {

class BridgeHook {
public:
    virtual ~BridgeHook() = default;
    virtual void handle_outgoing(const codec::PublishPacket& publish) = 0;
};

}  // namespace quenlo::broker::router
