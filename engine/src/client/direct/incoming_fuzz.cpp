// The client's reading side on an arbitrary byte stream from a server: bytes
// arrive in arbitrary chunks, packets above the client's Maximum Packet Size
// are refused from their fixed header, and every decoded packet goes through
// the client's rules. Checked: nothing above the maximum is ever decoded, a
// QoS 2 message is delivered at most once until its PUBREL, inbound messages
// in flight never pass the Receive Maximum, every answer names the packet
// identifier it answers, and no message is delivered with a topic that is not
// a valid topic name.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "client/direct/incoming.hpp"
#include "codec/topic.hpp"
#include "transport/packet_io/try_decode.hpp"

using namespace quenlo;

namespace {

template <typename Ack>
void expect_ack(const client::direct::IncomingDecision& d, std::uint16_t id) {
    if (!d.reply || !std::holds_alternative<Ack>(*d.reply) || std::get<Ack>(*d.reply).packet_id != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t control = data[0];
    const auto version = (control & 1) ? codec::ProtocolVersion::V5 : codec::ProtocolVersion::V311;
    const std::size_t chunk = 1 + ((control >> 1) & 0x3F);
    const std::size_t max_packet = (control & 0x80) ? 48 : 1 << 20;
    const std::uint16_t receive_maximum = 1 + data[1] % 4;
    const std::uint8_t* input = data + 2;
    const std::size_t length = size - 2;

    session::InboundQos2Window received(receive_maximum);
    client::direct::IncomingContext context(static_cast<std::uint16_t>(data[1] >> 4));
    std::set<std::uint16_t> delivered_qos2;  // delivered, PUBREL not yet seen

    transport::packet_io::ReadBuffer buffer(256);
    for (std::size_t at = 0; at < length; at += chunk) {
        buffer.append({input + at, std::min(chunk, length - at)});
        for (;;) {
            auto r = transport::packet_io::try_decode_packet(buffer, version, max_packet);
            if (!r) return 0;  // the connection ends
            if (!*r) break;
            codec::Packet packet = std::move(**r);
            if (const auto* p = std::get_if<codec::PublishPacket>(&packet);
                p && p->topic.size() + p->payload.size() > max_packet)
                std::abort();  // decoded although above the maximum

            if (!client::direct::prepare_incoming(context, packet)) return 0;
            auto d = client::direct::decide_incoming(received, packet);
            if (received.size() > receive_maximum) std::abort();
            if (!d) return 0;
            if (const auto* p = std::get_if<codec::PublishPacket>(&packet);
                p && d->deliver && !codec::validate_topic_name(p->topic.view()))
                std::abort();
            if (const auto* p = std::get_if<codec::PublishPacket>(&packet); p && p->packet_id) {
                const std::uint16_t id = *p->packet_id;
                if (p->qos == codec::QoS::AtLeastOnce) expect_ack<codec::PubackPacket>(*d, id);
                if (p->qos == codec::QoS::ExactlyOnce) {
                    expect_ack<codec::PubrecPacket>(*d, id);
                    if (d->deliver && !delivered_qos2.insert(id).second) std::abort();
                }
            }
            if (const auto* rel = std::get_if<codec::PubrelPacket>(&packet)) {
                expect_ack<codec::PubcompPacket>(*d, rel->packet_id);
                delivered_qos2.erase(rel->packet_id);
            }
        }
    }
    return 0;
}
