#include "client/direct/incoming.hpp"

namespace quenlo::client::direct {

namespace {

template <typename Ack>
codec::Packet ack(std::uint16_t id) {
    Ack a;
    a.packet_id = id;
    return a;
}

Result<IncomingDecision> decide_publish(SessionState& session, const codec::PublishPacket& publish) {
    IncomingDecision d;
    d.deliver = true;
    if (!publish.packet_id || publish.qos == codec::QoS::AtMostOnce) return d;
    const std::uint16_t id = *publish.packet_id;
    d.packet_id = id;
    if (publish.qos == codec::QoS::AtLeastOnce) {
        if (auto ok = session.flow_control().register_inbound(id); !ok) return fail(ok.error());
        d.reply = ack<codec::PubackPacket>(id);
        d.after = IncomingDecision::After::ReleaseInbound;
        return d;
    }
    const bool fresh = session.begin_incoming_qos2(id);
    if (fresh) {
        if (auto ok = session.flow_control().register_inbound(id); !ok) {
            session.end_incoming_qos2(id);
            return fail(ok.error());
        }
    }
    d.reply = ack<codec::PubrecPacket>(id);
    d.deliver = fresh;  // a retransmission was delivered already
    return d;
}

}  // namespace

Result<IncomingDecision> decide_incoming(SessionState& session, const codec::Packet& packet) {
    IncomingDecision d;
    switch (codec::packet_type(packet)) {
        case codec::PacketType::Publish: return decide_publish(session, std::get<codec::PublishPacket>(packet));
        case codec::PacketType::Pubrec: {
            const auto& rec = std::get<codec::PubrecPacket>(packet);
            d.packet_id = rec.packet_id;
            if (codec::is_failure(rec.reason_code)) return d;  // ended by the reader
            session.remove_unacked_publish(rec.packet_id);
            d.reply = ack<codec::PubrelPacket>(rec.packet_id);
            d.after = IncomingDecision::After::AwaitPubcomp;
            return d;
        }
        case codec::PacketType::Pubrel: {
            d.packet_id = std::get<codec::PubrelPacket>(packet).packet_id;
            if (session.end_incoming_qos2(d.packet_id)) d.after = IncomingDecision::After::ReleaseInbound;
            d.reply = ack<codec::PubcompPacket>(d.packet_id);
            return d;
        }
        case codec::PacketType::Pubcomp:
            session.remove_pubrel_pending(std::get<codec::PubcompPacket>(packet).packet_id);
            return d;
        case codec::PacketType::Pingresp: d.pingresp = true; return d;
        case codec::PacketType::Disconnect: return fail(MqttError::connection("Server disconnected"));
        default: return d;  // nothing to answer
    }
}

void complete_incoming(SessionState& session, const IncomingDecision& decision) {
    switch (decision.after) {
        case IncomingDecision::After::Nothing: break;
        case IncomingDecision::After::ReleaseInbound: session.flow_control().release_inbound(decision.packet_id); break;
        case IncomingDecision::After::AwaitPubcomp: session.store_pubrel_pending(decision.packet_id); break;
    }
}

}  // namespace quenlo::client::direct
