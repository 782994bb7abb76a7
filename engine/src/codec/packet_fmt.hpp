#pragma once
// fmt support for packets, for log lines such as
// QLOG_TRACE(target, fmt::format("Received packet: {}", packet)).
// Kept apart from packet.hpp so the codec headers stay standard-library only.

#include <fmt/format.h>

#include "codec/packet.hpp"

template <>
struct fmt::formatter<quenlo::codec::Packet> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const quenlo::codec::Packet& p, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(quenlo::codec::to_string(p), ctx);
    }
};

template <quenlo::codec::PacketStruct T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const T& p, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(quenlo::codec::to_string(p), ctx);
    }
};
