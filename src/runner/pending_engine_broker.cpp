// Until the engine's broker server is part of the build: every build is refused
// with a clear text, so the daemon serves its control channel with the broker
// stopped and a foreground run ends at once.
#include "runner/engine_broker.hpp"

namespace vantrel::runner {

boost::asio::awaitable<BuiltBroker> build_engine_broker(quenlo::broker::config::BrokerConfig) {
    co_return quenlo::fail(quenlo::MqttError::invalid_state("broker server not part of this build yet"));
}

}  // namespace vantrel::runner
