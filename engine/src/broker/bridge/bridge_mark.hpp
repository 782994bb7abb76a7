#pragma once
// The bridge mark: with try_private, a bridge speaking MQTT 3.1.1 sets the
// high bit of its CONNECT's protocol level (0x84), as 3.1.1 bridges commonly
// do, since a 3.1.1 CONNECT has no property to say "bridge" with. A remote
// broker that knows the mark sends the bridge neither its own messages back
// nor what came in over another bridge, and keeps the retain flag as
// published. One that does not know it refuses the CONNECT (return code
// 0x01) or closes the connection before any CONNACK: the bridge asks again at
// once with the plain level, and once that is taken, the broker address gets
// the plain level until the bridge is made again (the broker's next start);
// the fallback is logged once. A broker that closes the plain CONNECT as well
// (restarting, or out of room) has not refused the mark: it is offered again
// at the next attempt.
//
//   BridgeMark mark(config);                         // try_private over MQTT 3.1.1
//   options.bridge_mark = mark.offered(address);
//   auto connected = co_await connect(address, options);
//   if (!connected && options.bridge_mark && mark.refused(connected.error())) {
//       options.bridge_mark = false;
//       if (co_await connect(address, options)) mark.keep_plain(address, refusal);
//   }
//
// Thread safety: every member may be called from any thread; one mutex, held
// for a lookup or an insertion.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "broker/config/bridge_config.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::bridge {

class BridgeMark {
public:
    explicit BridgeMark(const config::BridgeConfig& config);

    // Whether the CONNECT to this broker address carries the mark.
    bool offered(std::string_view address) const;
    // A marked CONNECT failed with `error`: true when that may be the broker
    // refusing the mark (refuses_bridge_mark), to be asked again without it.
    bool refused(const MqttError& error) const;
    // The plain CONNECT asked after `refusal` was taken: `address` gets the
    // plain level from now on.
    void keep_plain(std::string_view address, const MqttError& refusal);

private:
    const std::string name_;
    const bool enabled_;
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> plain_;  // the addresses that refused it
};

// Whether a marked CONNECT failed because the broker does not take the mark:
// a CONNACK refusing the protocol version (3.1.1 return code 0x01), a
// connection the broker closed or reset before its CONNACK, or an answer a
// 3.1.1 client cannot read (older brokers of ours answered the marked level
// with an MQTT 5.0 CONNACK). A broker that could not be reached (the client's
// connection errors), that did not answer in time, or that refused for any
// other reason does not refuse the mark.
bool refuses_bridge_mark(const MqttError& error);

}  // namespace quenlo::broker::bridge
