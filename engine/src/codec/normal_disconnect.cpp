/*
 * Sorts errors by kind and looks at the cause for Io errors alone; a kind not named here does not
 * count as normal.
 */
#include "codec/normal_disconnect.hpp"

namespace quenlo::codec {

bool is_normal_disconnect(const MqttError& e) {
    switch (e.kind()) {
        case ErrorKind::ClientClosed:
        case ErrorKind::ConnectionClosedByPeer:
        case ErrorKind::UseAnotherServer:
        case ErrorKind::ServerMoved: return true;
        case ErrorKind::Io: return e.io_cause() == IoCause::Reset || e.io_cause() == IoCause::StreamClosed;
        default: return false;
    }
}

}  // namespace quenlo::codec
