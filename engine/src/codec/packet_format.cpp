// The debug form of packets: `TYPE { field: value, ... }`. Secrets and
// payloads are shown by length only, so the form is safe for logs.
#include "codec/packet.hpp"

#include <ostream>
#include <string>

namespace quenlo::codec {
namespace {

// Wraps the text in double quotes and escapes what would blur where it ends or break a log line. A
// quote or backslash gets a backslash before it, and a control character becomes a two-digit hex
// escape. Bytes from 0x80 up pass through unchanged, so multi-byte UTF-8 stays readable.
void quoted(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (static_cast<unsigned char>(ch) < 0x20) {
            // Reached for bytes 0x00 to 0x1F only. The unsigned cast in the test matters where
            // char is signed: without it, a byte from 0x80 up would be negative and land here. A
            // newline, 0x0A, has high digit 0 and low digit 10, and is written as \x0a.
            static constexpr char kDigits[] = "0123456789abcdef";
            out += "\\x";
            out += kDigits[(ch >> 4) & 0x0F];
            out += kDigits[ch & 0x0F];
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Stands in for the content of payloads and binary properties, so callers pass only a size and
// never the bytes.
void bytes_len(std::string& out, std::size_t n) { out += std::to_string(n) + " bytes"; }

void reason(std::string& out, ReasonCode c) { out += std::string(reason_name(c)); }

// Writes the list in its stored order, e.g. [TopicAlias: 3, UserProperty: ("a", "1")]; an empty
// list gives []. The form of a value follows the alternative the variant holds, not the wire type
// of the identifier, so an entry added through push_unchecked is shown as it is.
void properties(std::string& out, const Properties& props) {
    out += '[';
    bool first = true;
    for (const auto& p : props) {
        if (!first) out += ", ";
        first = false;
        out += std::string(property_name(p.id));
        out += ": ";
        if (const auto* i = std::get_if<std::uint32_t>(&p.value)) {
            out += std::to_string(*i);
        } else if (const auto* b = std::get_if<SharedBytes>(&p.value)) {
            // Correlation Data and Authentication Data come through here, so only their length
            // reaches the log.
            bytes_len(out, b->size());
        } else if (const auto* s = std::get_if<SharedString>(&p.value)) {
            quoted(out, s->view());
        } else if (const auto* pair = std::get_if<StringPair>(&p.value)) {
            out += '(';
            quoted(out, pair->name.view());
            out += ", ";
            quoted(out, pair->value.view());
            out += ')';
        }
    }
    out += ']';
}

// The visitor behind to_string, with one call operator per packet struct. std::visit needs an
// overload for each alternative of Packet, so a new packet kind without one does not compile. It
// appends to a string owned by the caller, which must outlive it.
struct Formatter {
    std::string& out;

    // Ends the field list of a packet. It writes its own leading comma, so at least one field must
    // come before it. An empty list writes nothing, which keeps 3.1.1 packets free of an empty
    // properties field.
    void tail(const Properties& props) {
        if (props.empty()) return;
        out += ", properties: ";
        // Resolves to the free function above; a member of the same name in this struct would hide
        // it.
        properties(out, props);
    }

    void operator()(const ConnectPacket& c) {
        // The level is a std::uint8_t; std::to_string promotes it to an integer, so 5 is written
        // as the digit and not as a control character.
        out += "CONNECT { protocol_level: " + std::to_string(c.protocol_level);
        if (c.bridge_mark) out += ", bridge_mark: true";
        out += ", client_id: ";
        quoted(out, c.client_id);
        out += ", clean_start: " + std::string(c.clean_start ? "true" : "false");
        out += ", keep_alive: " + std::to_string(c.keep_alive);
        if (c.will) {
            out += ", will: { topic: ";
            quoted(out, c.will->topic);
            out += ", qos: " + std::string(qos_name(c.will->qos));
            out += ", retain: " + std::string(c.will->retain ? "true" : "false") + ", payload: ";
            bytes_len(out, c.will->payload.size());
            out += " }";
        }
        if (c.username) {
            out += ", username: ";
            quoted(out, *c.username);
        }
        // Shows only that a password is present; neither its text nor its length is written.
        if (c.password) out += ", password: <redacted>";
        tail(c.properties);
        out += " }";
    }
    void operator()(const ConnackPacket& c) {
        out += "CONNACK { session_present: " + std::string(c.session_present ? "true" : "false") + ", reason: ";
        reason(out, c.reason_code);
        tail(c.properties);
        out += " }";
    }
    void operator()(const PublishPacket& p) {
        out += "PUBLISH { topic: ";
        quoted(out, p.topic.view());
        out += ", qos: " + std::string(qos_name(p.qos));
        // Follows the optional, not the QoS, so a packet id set on a QoS 0 packet is still shown.
        if (p.packet_id) out += ", packet_id: " + std::to_string(*p.packet_id);
        out += ", retain: " + std::string(p.retain ? "true" : "false");
        out += ", dup: " + std::string(p.dup ? "true" : "false") + ", payload: ";
        bytes_len(out, p.payload.size());
        tail(p.properties);
        out += " }";
    }
    // One overload serves the four acknowledgement kinds; the template argument supplies the name,
    // e.g. PUBACK { packet_id: 7, reason: Success }.
    template <PacketType Kind>
    void operator()(const PubAckLike<Kind>& a) {
        out += std::string(packet_type_name(Kind)) + " { packet_id: " + std::to_string(a.packet_id) + ", reason: ";
        reason(out, a.reason_code);
        tail(a.properties);
        out += " }";
    }
    void operator()(const SubscribePacket& s) {
        out += "SUBSCRIBE { packet_id: " + std::to_string(s.packet_id) + ", subscriptions: [";
        bool first = true;
        for (const auto& t : s.subscriptions) {
            if (!first) out += ", ";
            first = false;
            quoted(out, t.filter);
            // Options at their defaults are left out, so a plain QoS 1 filter reads "a/b" qos=1,
            // and one with No Local set reads "a/b" qos=1 no_local.
            out += " qos=" + std::to_string(qos_value(t.options.qos));
            if (t.options.no_local) out += " no_local";
            if (t.options.retain_as_published) out += " retain_as_published";
            if (t.options.retain_handling) out += " retain_handling=" + std::to_string(t.options.retain_handling);
        }
        out += ']';
        tail(s.properties);
        out += " }";
    }
    // Shared by SUBACK and UNSUBACK. An empty list gives [], as for an UNSUBACK decoded from the
    // 3.1.1 form.
    void codes(const std::vector<ReasonCode>& list) {
        out += '[';
        bool first = true;
        for (ReasonCode c : list) {
            if (!first) out += ", ";
            first = false;
            reason(out, c);
        }
        out += ']';
    }
    void operator()(const SubackPacket& s) {
        out += "SUBACK { packet_id: " + std::to_string(s.packet_id) + ", reason_codes: ";
        codes(s.reason_codes);
        tail(s.properties);
        out += " }";
    }
    void operator()(const UnsubscribePacket& u) {
        out += "UNSUBSCRIBE { packet_id: " + std::to_string(u.packet_id) + ", filters: [";
        bool first = true;
        for (const auto& f : u.filters) {
            if (!first) out += ", ";
            first = false;
            quoted(out, f);
        }
        out += ']';
        tail(u.properties);
        out += " }";
    }
    void operator()(const UnsubackPacket& u) {
        out += "UNSUBACK { packet_id: " + std::to_string(u.packet_id) + ", reason_codes: ";
        codes(u.reason_codes);
        tail(u.properties);
        out += " }";
    }
    // No fields to show, so the name stands without braces.
    void operator()(const PingreqPacket&) { out += "PINGREQ"; }
    void operator()(const PingrespPacket&) { out += "PINGRESP"; }
    void operator()(const DisconnectPacket& d) {
        out += "DISCONNECT { reason: ";
        reason(out, d.reason_code);
        tail(d.properties);
        out += " }";
    }
    void operator()(const AuthPacket& a) {
        out += "AUTH { reason: ";
        reason(out, a.reason_code);
        tail(a.properties);
        out += " }";
    }
};

}  // namespace

// The views refer to string literals and stay valid for the whole run. The switch has no default,
// so a compiler that warns about unhandled enumerators can point out a missing one.
std::string_view packet_type_name(PacketType t) {
    switch (t) {
        case PacketType::Connect: return "CONNECT";
        case PacketType::Connack: return "CONNACK";
        case PacketType::Publish: return "PUBLISH";
        case PacketType::Puback: return "PUBACK";
        case PacketType::Pubrec: return "PUBREC";
        case PacketType::Pubrel: return "PUBREL";
        case PacketType::Pubcomp: return "PUBCOMP";
        case PacketType::Subscribe: return "SUBSCRIBE";
        case PacketType::Suback: return "SUBACK";
        case PacketType::Unsubscribe: return "UNSUBSCRIBE";
        case PacketType::Unsuback: return "UNSUBACK";
        case PacketType::Pingreq: return "PINGREQ";
        case PacketType::Pingresp: return "PINGRESP";
        case PacketType::Disconnect: return "DISCONNECT";
        case PacketType::Auth: return "AUTH";
    }
    // Reached only by a value outside the enumerators, such as a PacketType cast from 0.
    return "UNKNOWN";
}

// The template overloads for single packet structs wrap their argument in a Packet and end up here
// too.
std::string to_string(const Packet& p) {
    std::string out;
    std::visit(Formatter{out}, p);
    return out;
}

// Unlike the properties field inside a packet, an empty list is still written here, as [].
std::string to_string(const Properties& p) {
    std::string out;
    properties(out, p);
    return out;
}

std::ostream& operator<<(std::ostream& os, const Packet& p) { return os << to_string(p); }

}  // namespace quenlo::codec
