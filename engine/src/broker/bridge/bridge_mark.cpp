#include "broker/bridge/bridge_mark.hpp"

#include <fmt/format.h>

#include "broker/bridge/log_target.hpp"
#include "client/client_errors.hpp"
#include "log/log.hpp"

namespace quenlo::broker::bridge {

BridgeMark::BridgeMark(const config::BridgeConfig& config)
    : name_(config.name),
      enabled_(config.try_private && config.protocol_version == config::BridgeProtocolVersion::mqttv311) {}

bool BridgeMark::offered(std::string_view address) const {
    if (!enabled_) return false;
    std::lock_guard lock(mutex_);
    return !plain_.contains(address);
}

bool BridgeMark::refused(const MqttError& error) const { return enabled_ && refuses_bridge_mark(error); }

void BridgeMark::keep_plain(std::string_view address, const MqttError& refusal) {
    {
        std::lock_guard lock(mutex_);
        if (!plain_.emplace(address).second) return;
    }
    QLOG_WARN(kConnectionTarget,
              fmt::format("Bridge '{}' remote broker {} does not take the bridge mark ({}); connecting with the "
                          "plain protocol level",
                          name_, address, refusal.to_string()));
}

bool refuses_bridge_mark(const MqttError& error) {
    switch (error.kind()) {
        case ErrorKind::ConnectionRefused:
            return client::refusal_code(error) == codec::ReasonCode::UnsupportedProtocolVersion;
        case ErrorKind::ClientClosed:
        case ErrorKind::ConnectionClosedByPeer:
        case ErrorKind::MalformedPacket: return true;
        case ErrorKind::Io:
            return error.io_cause() == IoCause::EndOfStream || error.io_cause() == IoCause::Reset;
        default: return false;
    }
}

}  // namespace quenlo::broker::bridge
