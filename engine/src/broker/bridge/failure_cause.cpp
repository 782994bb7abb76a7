#include "broker/bridge/failure_cause.hpp"

namespace quenlo::broker::bridge {

bool CauseLog::should_log(std::string_view cause, Clock::time_point now) {
    if (connected_since_ && now - *connected_since_ >= kSettledAfter) last_.reset();
    connected_since_.reset();
    if (last_ && *last_ == cause) return false;
    last_ = std::string(cause);
    return true;
}

std::string connection_end_cause(const MqttError& error, std::optional<codec::PacketType> packet) {
    if (packet) return std::string(codec::packet_type_name(*packet)) + " from the remote broker: " + error.to_string();
    // A reset is the same close seen a moment later (after a write of ours
    // crossed it): one cause, not two that alternate from one attempt to the next.
    if (error.kind() == ErrorKind::ClientClosed || error.io_cause() == IoCause::EndOfStream ||
        error.io_cause() == IoCause::Reset)
        return "the remote broker closed the connection";
    return error.to_string();
}

}  // namespace quenlo::broker::bridge
