#pragma once
// Tests only: a PUBLISH to offer to the bridges or their loop prevention.

#include <string_view>

#include "codec/packet.hpp"

namespace quenlo::broker::bridge::testing {

inline codec::PublishPacket message(std::string_view topic, std::string_view payload = "x",
                                    codec::QoS qos = codec::QoS::AtMostOnce, bool retain = false) {
    codec::PublishPacket p;
    p.topic = codec::SharedString(topic);
    p.payload = codec::SharedBytes::copy_of(payload);
    p.qos = qos;
    p.retain = retain;
    return p;
}

}  // namespace quenlo::broker::bridge::testing
