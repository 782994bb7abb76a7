/*
 * Turns the bytes of one MQTT packet into a typed Packet, or into the first error met.
 * decode_packet checks the framing and hands the body to decode_packet_body, which checks the
 * header flags and picks a decoder by packet type. The decoders share one Reader by reference and
 * pull fields in wire order, so the order of the reads is the packet layout and must not change.
 * Property lists go through read_properties, which is told by a Ctx bit where the list sits and
 * applies the rules for that place.
 */
#include "codec/decode.hpp"

#include <bitset>
#include <string>

#include "codec/fixed_header.hpp"
#include "codec/wire.hpp"

namespace quenlo::codec {
namespace {

using wire::Reader;

// Where a property list sits; each property id names the places it may appear.
enum Ctx : std::uint16_t {
    kConnect = 1 << 0,
    kConnack = 1 << 1,
    kPublish = 1 << 2,
    // The will's list sits inside CONNECT but has its own bit, because it admits other properties
    // than CONNECT's own list.
    kWill = 1 << 3,
    // Shared by PUBACK, PUBREC, PUBREL and PUBCOMP, which admit the same properties.
    kPubAck = 1 << 4,
    kSubscribe = 1 << 5,
    kSuback = 1 << 6,
    kUnsubscribe = 1 << 7,
    kUnsuback = 1 << 8,
    kDisconnect = 1 << 9,
    kAuth = 1 << 10,
};

// The eleven Ctx bits, 0 to 10, all set. A new Ctx bit has to be added here too, or user
// properties would be refused in that place.
constexpr std::uint16_t kEverywhere = 0x7FF;

// Returns a mask of Ctx bits to be tested against the one bit of the current list. TopicAlias
// gives kPublish (4), so in a CONNACK the test is 4 & 2 = 0 and the property is refused. An id
// without a case gets 0 and is allowed nowhere.
std::uint16_t allowed_in(PropertyId id) {
    switch (id) {
        case PropertyId::PayloadFormatIndicator:
        case PropertyId::MessageExpiryInterval:
        case PropertyId::ContentType:
        case PropertyId::ResponseTopic:
        case PropertyId::CorrelationData: return kPublish | kWill;
        case PropertyId::SubscriptionIdentifier: return kPublish | kSubscribe;
        case PropertyId::SessionExpiryInterval: return kConnect | kConnack | kDisconnect;
        case PropertyId::AssignedClientIdentifier:
        case PropertyId::ServerKeepAlive:
        case PropertyId::ResponseInformation:
        case PropertyId::MaximumQoS:
        case PropertyId::RetainAvailable:
        case PropertyId::WildcardSubscriptionAvailable:
        case PropertyId::SubscriptionIdentifierAvailable:
        case PropertyId::SharedSubscriptionAvailable: return kConnack;
        case PropertyId::AuthenticationMethod:
        case PropertyId::AuthenticationData: return kConnect | kConnack | kAuth;
        case PropertyId::RequestProblemInformation:
        case PropertyId::RequestResponseInformation: return kConnect;
        case PropertyId::WillDelayInterval: return kWill;
        case PropertyId::ServerReference: return kConnack | kDisconnect;
        case PropertyId::ReasonString:
            return kConnack | kPubAck | kSuback | kUnsuback | kDisconnect | kAuth;
        case PropertyId::ReceiveMaximum:
        case PropertyId::TopicAliasMaximum:
        case PropertyId::MaximumPacketSize: return kConnect | kConnack;
        case PropertyId::TopicAlias: return kPublish;
        case PropertyId::UserProperty: return kEverywhere;
    }
    return 0;
}

bool repeatable(PropertyId id, Ctx ctx) {
    // A PUBLISH can match several subscriptions and then carries one identifier for each, whereas
    // a SUBSCRIBE sets a single identifier.
    return id == PropertyId::UserProperty || (id == PropertyId::SubscriptionIdentifier && ctx == kPublish);
}

// Byte properties that are flags: only 0 and 1 are values.
bool is_flag_byte(PropertyId id) {
    switch (id) {
        case PropertyId::PayloadFormatIndicator:
        case PropertyId::RequestProblemInformation:
        case PropertyId::RequestResponseInformation:
        // Maximum QoS is a number, not a flag, but MQTT 5.0 allows just 0 and 1 for it; a server
        // that supports QoS 2 leaves the property out.
        case PropertyId::MaximumQoS:
        case PropertyId::RetainAvailable:
        case PropertyId::WildcardSubscriptionAvailable:
        case PropertyId::SubscriptionIdentifierAvailable:
        case PropertyId::SharedSubscriptionAvailable: return true;
        default: return false;
    }
}

// Integer properties for which 0 is a Protocol Error. (Topic Alias 0 is left
// to the PUBLISH handler, which answers it with its own error.)
bool zero_forbidden(PropertyId id) {
    return id == PropertyId::ReceiveMaximum || id == PropertyId::MaximumPacketSize ||
           id == PropertyId::SubscriptionIdentifier;
}

// Evaluates expr once, returns its error from the enclosing function, or else declares var with
// the moved-out value. It expands to several statements and declares names in the current scope,
// so it needs a braced block around it and a var name not yet used in that scope.
#define TRY(var, expr)                                   \
    auto var##_r = (expr);                               \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)

#define TRY_VOID(expr)                                    \
    do {                                                  \
        auto tv_r = (expr);                               \
        if (!tv_r) return std::unexpected(tv_r.error());  \
    } while (0)

// Reads the length prefix, then parses the list from a slice of just that many bytes. On return r
// stands at the first byte after the list, and packet serves only for the error texts.
Result<Properties> read_properties(Reader& r, Ctx ctx, std::string_view packet) {
    TRY(length, r.varint());
    // A length of 20 with 12 bytes left in the body fails here, before anything is sliced.
    if (length > r.remaining()) return fail(MqttError::malformed("Property length exceeds packet"));
    Properties props;
    if (length == 0) return props;
    TRY(block, r.take(length));
    // The separate Reader ends where the list ends, so a value that runs over the declared length
    // cannot borrow bytes from the fields behind it.
    Reader pr(block);
    // Indexed by the numeric property id. MQTT 5.0 ids end at 42, so 64 bits are enough;
    // property_from must refuse unknown ids before the set is touched.
    std::bitset<64> seen;
    while (!pr.at_end()) {
        TRY(raw_id, pr.varint());
        auto id = property_from(raw_id);
        if (!id) {
            // The message shows only the low byte of the id: 300 is 0x12C and appears as 2C.
            return fail(MqttError::malformed("Invalid property identifier: " +
                                             wire::hex_byte(static_cast<std::uint8_t>(raw_id & 0xFF))));
        }
        const std::string name(property_name(*id));
        if ((allowed_in(*id) & ctx) == 0) {
            return fail(MqttError::protocol("Property " + name + " not allowed in " + std::string(packet)));
        }
        // Tested before the bit is set, so the first occurrence passes and the second one fails
        // unless the property may repeat here.
        if (seen.test(property_value(*id)) && !repeatable(*id, ctx)) {
            return fail(MqttError::protocol("Duplicate property " + name + " in " + std::string(packet)));
        }
        seen.set(property_value(*id));
        switch (property_type(*id)) {
            case PropertyType::Byte:
            case PropertyType::TwoByteInteger:
            case PropertyType::FourByteInteger:
            case PropertyType::VariableByteInteger: {
                // The four integer encodings are widened to one std::uint32_t, so the range check
                // and the stored type are the same for all of them. Code that reads a property
                // back relies on that with std::get<std::uint32_t>.
                std::uint32_t v = 0;
                const PropertyType t = property_type(*id);
                if (t == PropertyType::Byte) {
                    TRY(b, pr.u8());
                    v = b;
                } else if (t == PropertyType::TwoByteInteger) {
                    TRY(w, pr.u16());
                    v = w;
                } else if (t == PropertyType::FourByteInteger) {
                    TRY(d, pr.u32());
                    v = d;
                } else {
                    TRY(vi, pr.varint());
                    v = vi;
                }
                // Receive Maximum 0 and Request Problem Information 2 both stop here. The bytes
                // were well formed, hence a protocol error and not a malformed packet.
                if ((is_flag_byte(*id) && v > 1) || (zero_forbidden(*id) && v == 0)) {
                    return fail(MqttError::protocol("Invalid value " + std::to_string(v) + " for property " + name));
                }
                props.push_unchecked({*id, v});
                break;
            }
            case PropertyType::BinaryData: {
                TRY(bin, pr.binary());
                props.push_unchecked({*id, std::move(bin)});
                break;
            }
            case PropertyType::Utf8String: {
                TRY(s, pr.utf8());
                props.push_unchecked({*id, std::move(s)});
                break;
            }
            case PropertyType::Utf8StringPair: {
                TRY(k, pr.utf8());
                TRY(v, pr.utf8());
                props.push_unchecked({*id, StringPair{std::move(k), std::move(v)}});
                break;
            }
        }
    }
    return props;
}

MqttError bad_flags(PacketType t, std::uint8_t flags) {
    return MqttError::malformed("Invalid fixed header flags " + wire::hex_byte(flags) + " for " +
                                std::string(packet_type_name(t)));
}

MqttError trailing(PacketType t) {
    return MqttError::malformed("Trailing bytes in " + std::string(packet_type_name(t)));
}

Result<ReasonCode> read_reason(Reader& r) {
    TRY(b, r.u8());
    // Checked before the cast, so callers do not receive an enum value without a meaning.
    if (!is_known_reason(b)) return fail(MqttError::malformed("Invalid reason code: " + wire::hex_byte(b)));
    return static_cast<ReasonCode>(b);
}

Result<std::uint16_t> read_packet_id(Reader& r) {
    TRY(id, r.u16());
    // MQTT reserves 0. A QoS 0 PUBLISH has no identifier field at all, so decode_publish does not
    // call this for it.
    if (id == 0) return fail(MqttError::malformed("Packet identifier must not be 0"));
    return id;
}

// Sorts a checked list into named fields. The std::get calls would throw on another alternative,
// so props must come from read_properties, which stores each value by its property type.
// Duplicates were refused there as well, so only user properties can occur more than once; they
// are appended in wire order.
Result<WillProperties> to_will_properties(const Properties& props) {
    WillProperties w;
    for (const auto& p : props) {
        switch (p.id) {
            case PropertyId::WillDelayInterval: w.will_delay_interval = std::get<std::uint32_t>(p.value); break;
            case PropertyId::PayloadFormatIndicator:
                w.payload_format_indicator = std::get<std::uint32_t>(p.value) != 0;
                break;
            case PropertyId::MessageExpiryInterval:
                w.message_expiry_interval = std::get<std::uint32_t>(p.value);
                break;
            case PropertyId::ContentType: w.content_type = std::get<SharedString>(p.value).str(); break;
            case PropertyId::ResponseTopic: w.response_topic = std::get<SharedString>(p.value).str(); break;
            case PropertyId::CorrelationData: w.correlation_data = std::get<SharedBytes>(p.value); break;
            case PropertyId::UserProperty: {
                const auto& pair = std::get<StringPair>(p.value);
                w.user_properties.emplace_back(pair.name.str(), pair.value.str());
                break;
            }
            default: break;  // read_properties admits nothing else in a will
        }
    }
    return w;
}

Result<Packet> decode_connect(Reader& r) {
    ConnectPacket c;
    TRY(name, r.utf8_string());
    TRY(level, r.u8());
    // MQIsdp is the name used by MQTT 3.1. It passes this check so that a level 3 client still
    // gets as far as the version answer below.
    if (name != "MQTT" && name != "MQIsdp") return fail(MqttError::malformed("Invalid protocol name: " + name));
    c.protocol_name = std::move(name);
    c.protocol_level = level;
    // The high bit marks a bridge. 0x84 becomes level 4 with bridge_mark set and is decoded as
    // 3.1.1; 0x83 becomes level 3 and ends at the version check.
    if (level == (0x80 | 3) || level == (0x80 | 4)) {
        c.protocol_level = level & 0x7F;
        c.bridge_mark = true;
    }
    const auto version = version_from_level(c.protocol_level);
    // The rest of the body is left unread because its layout is not known for this level. Callers
    // must check the level before they use fields such as client_id, which still hold their
    // defaults.
    if (!version) return Packet(std::move(c));  // enough to answer "Unsupported Protocol Version"
    // From here on the level is a supported one, so MQIsdp is no longer acceptable.
    if (c.protocol_name != "MQTT") return fail(MqttError::malformed("Invalid protocol name: " + c.protocol_name));
    const bool v5 = *version == ProtocolVersion::V5;

    // Example: 0x2C is 0010 1100, which means a will with QoS 1 and retain, no clean start, no
    // user name and no password.
    TRY(flags, r.u8());
    if (flags & 0x01) return fail(MqttError::malformed("Reserved CONNECT flag set"));
    c.clean_start = flags & 0x02;
    const bool will_flag = flags & 0x04;
    const std::uint8_t will_qos = (flags >> 3) & 0x03;
    const bool will_retain = flags & 0x20;
    const bool password_flag = flags & 0x40;
    const bool username_flag = flags & 0x80;
    if (will_qos == 3) return fail(MqttError::malformed("Invalid will QoS 3"));
    // Without a will these bits have nothing to describe, and MQTT requires them to be 0.
    if (!will_flag && (will_qos != 0 || will_retain)) {
        return fail(MqttError::malformed("Will QoS or retain set without will flag"));
    }
    // MQTT 5.0 dropped this rule, so a password alone is valid there.
    if (!v5 && password_flag && !username_flag) return fail(MqttError::malformed("Password without user name"));
    TRY(keep_alive, r.u16());
    c.keep_alive = keep_alive;
    if (v5) {
        TRY(props, read_properties(r, kConnect, "CONNECT"));
        c.properties = std::move(props);
    }
    // The remaining fields follow in a fixed order: client id, will properties, will topic, will
    // payload, user name, password. The flags alone tell which of them are present.
    TRY(client_id, r.utf8_string());
    c.client_id = std::move(client_id);
    if (will_flag) {
        WillMessage will;
        if (v5) {
            TRY(wp, read_properties(r, kWill, "will properties"));
            TRY(w, to_will_properties(wp));
            will.properties = std::move(w);
        }
        TRY(topic, r.utf8_string());
        // Unlike a PUBLISH payload, this one has a length prefix, since user name and password may
        // follow it.
        TRY(payload, r.binary());
        will.topic = std::move(topic);
        will.payload = std::move(payload);
        will.qos = static_cast<QoS>(will_qos);
        will.retain = will_retain;
        c.will = std::move(will);
    }
    if (username_flag) {
        TRY(user, r.utf8_string());
        c.username = std::move(user);
    }
    if (password_flag) {
        TRY(password, r.binary());
        c.password = std::move(password);
    }
    if (!r.at_end()) return fail(trailing(PacketType::Connect));
    return Packet(std::move(c));
}

Result<Packet> decode_connack(Reader& r, bool v5) {
    ConnackPacket c;
    TRY(flags, r.u8());
    // Bit 0 is the session-present flag; the other seven are reserved.
    if (flags & 0xFE) return fail(MqttError::malformed("Invalid CONNACK flags " + wire::hex_byte(flags)));
    c.session_present = flags & 0x01;
    if (v5) {
        TRY(reason, read_reason(r));
        c.reason_code = reason;
        TRY(props, read_properties(r, kConnack, "CONNACK"));
        c.properties = std::move(props);
    } else {
        TRY(code, r.u8());
        // The 3.1.1 return codes are numbered differently from the 5.0 reason codes. Mapping them
        // here lets users of ConnackPacket deal with one set of codes.
        auto reason = reason_from_connack_return_code_v311(code);
        if (!reason) return fail(MqttError::malformed("Invalid CONNACK return code: " + std::to_string(code)));
        c.reason_code = *reason;
    }
    if (!r.at_end()) return fail(trailing(PacketType::Connack));
    return Packet(std::move(c));
}

Result<Packet> decode_publish(Reader& r, std::uint8_t flags, bool v5) {
    // Flags 0x0B are 1011 in binary: DUP set, QoS 1, retain set.
    const std::uint8_t qos = (flags >> 1) & 0x03;
    if (qos == 3) return fail(MqttError::malformed("Invalid QoS 3"));  // [MQTT-3.3.1-4]
    const bool dup = flags & 0x08;
    if (dup && qos == 0) return fail(MqttError::malformed("DUP set on a QoS 0 PUBLISH"));  // [MQTT-3.3.1-2]
    // Built in place: the hot path moves no packet around.
    Result<Packet> out(std::in_place, std::in_place_type<PublishPacket>);
    // A reference into out, so the fields below are written straight into the result that is
    // returned.
    auto& p = std::get<PublishPacket>(*out);
    p.qos = static_cast<QoS>(qos);
    p.dup = dup;
    p.retain = flags & 0x01;
    TRY(topic, r.utf8());
    p.topic = std::move(topic);
    // At QoS 0 the identifier is absent from the wire; reading one would swallow two bytes of the
    // properties or payload.
    if (p.qos != QoS::AtMostOnce) {
        TRY(id, read_packet_id(r));
        p.packet_id = id;
    }
    if (v5) {
        TRY(props, read_properties(r, kPublish, "PUBLISH"));
        if (!props.empty()) p.properties = std::move(props);
    }
    // The payload has no length of its own and takes whatever is left, possibly nothing. It must
    // be read last, and no trailing-bytes check is needed after it.
    p.payload = r.rest();
    return out;
}

// The four acknowledgements share one layout, and Kind selects the result type and the name in
// error texts. In 5.0 a 2-byte body is the identifier alone, 3 bytes add a reason code, and a
// longer body adds properties. In 3.1.1 anything after the identifier is reported as trailing
// bytes.
template <PacketType Kind>
Result<Packet> decode_puback_like(Reader& r, bool v5) {
    PubAckLike<Kind> a;
    TRY(id, read_packet_id(r));
    a.packet_id = id;
    if (v5 && !r.at_end()) {
        // The reason code and the property length may be left off when they
        // are Success and empty [MQTT-3.4.2.1].
        TRY(reason, read_reason(r));
        a.reason_code = reason;
        if (!r.at_end()) {
            TRY(props, read_properties(r, kPubAck, packet_type_name(Kind)));
            a.properties = std::move(props);
        }
    }
    if (!r.at_end()) return fail(trailing(Kind));
    return Packet(std::move(a));
}

Result<Packet> decode_subscribe(Reader& r, bool v5) {
    SubscribePacket s;
    TRY(id, read_packet_id(r));
    s.packet_id = id;
    if (v5) {
        TRY(props, read_properties(r, kSubscribe, "SUBSCRIBE"));
        s.properties = std::move(props);
    }
    while (!r.at_end()) {
        TRY(filter, r.utf8_string());
        TRY(options, r.u8());
        // MQTT 5.0 reserves the top two bits of the options byte; 3.1.1 reserves everything except
        // the two QoS bits. Options 0x2D mean QoS 1, no local, retain as published and retain
        // handling 2 in 5.0, but are refused in 3.1.1.
        const std::uint8_t reserved = v5 ? 0xC0 : 0xFC;
        if (options & reserved) {
            return fail(MqttError::malformed("Invalid subscription options: " + wire::hex_byte(options)));
        }
        TopicSubscription t;
        t.filter = std::move(filter);
        const std::uint8_t qos = options & 0x03;
        if (qos == 3) return fail(MqttError::malformed("Invalid QoS 3"));
        t.options.qos = static_cast<QoS>(qos);
        if (v5) {
            t.options.no_local = options & 0x04;
            t.options.retain_as_published = options & 0x08;
            t.options.retain_handling = (options >> 4) & 0x03;
            if (t.options.retain_handling == 3) return fail(MqttError::protocol("Invalid retain handling 3"));
        }
        s.subscriptions.push_back(std::move(t));
    }
    // The loop runs to the end of the body, so leftover bytes cannot remain; the case left to
    // refuse is an empty list.
    if (s.subscriptions.empty()) return fail(MqttError::protocol("SUBSCRIBE without topic filters"));
    return Packet(std::move(s));
}

Result<Packet> decode_suback(Reader& r, bool v5) {
    SubackPacket s;
    TRY(id, read_packet_id(r));
    s.packet_id = id;
    if (v5) {
        TRY(props, read_properties(r, kSuback, "SUBACK"));
        s.properties = std::move(props);
    }
    // Each code takes one byte, so the bytes left equal the number of codes.
    s.reason_codes.reserve(r.remaining());
    while (!r.at_end()) {
        if (v5) {
            TRY(reason, read_reason(r));
            s.reason_codes.push_back(reason);
        } else {
            TRY(code, r.u8());
            // 0 to 2 are the granted QoS and 0x80 is failure. These values mean the same among the
            // 5.0 reason codes, so a plain cast is enough, unlike in CONNACK.
            if (code > 2 && code != 0x80) {
                return fail(MqttError::malformed("Invalid SUBACK return code: " + wire::hex_byte(code)));
            }
            s.reason_codes.push_back(static_cast<ReasonCode>(code));
        }
    }
    return Packet(std::move(s));
}

Result<Packet> decode_unsubscribe(Reader& r, bool v5) {
    UnsubscribePacket u;
    TRY(id, read_packet_id(r));
    u.packet_id = id;
    if (v5) {
        TRY(props, read_properties(r, kUnsubscribe, "UNSUBSCRIBE"));
        u.properties = std::move(props);
    }
    while (!r.at_end()) {
        // A filter here has no options byte behind it, unlike in SUBSCRIBE.
        TRY(filter, r.utf8_string());
        u.filters.push_back(std::move(filter));
    }
    if (u.filters.empty()) return fail(MqttError::protocol("UNSUBSCRIBE without topic filters"));
    return Packet(std::move(u));
}

Result<Packet> decode_unsuback(Reader& r, bool v5) {
    UnsubackPacket u;
    TRY(id, read_packet_id(r));
    u.packet_id = id;
    if (v5) {
        TRY(props, read_properties(r, kUnsuback, "UNSUBACK"));
        u.properties = std::move(props);
        while (!r.at_end()) {
            TRY(reason, read_reason(r));
            u.reason_codes.push_back(reason);
        }
    }
    // Catches 3.1.1 bodies longer than the identifier, as that version has no codes in UNSUBACK.
    // For 5.0 the loop above has already consumed the rest.
    if (!r.at_end()) return fail(trailing(PacketType::Unsuback));
    return Packet(std::move(u));
}

// DISCONNECT and AUTH: an empty body means Success without properties.
template <typename T>
Result<Packet> decode_reason_and_properties(Reader& r, Ctx ctx, PacketType type) {
    // T needs a reason_code and a properties member. Both keep their defaults when the body ends
    // early, and a reason code without a property length is accepted too.
    T t;
    if (!r.at_end()) {
        TRY(reason, read_reason(r));
        t.reason_code = reason;
        if (!r.at_end()) {
            TRY(props, read_properties(r, ctx, packet_type_name(type)));
            t.properties = std::move(props);
        }
    }
    if (!r.at_end()) return fail(trailing(type));
    return Packet(std::move(t));
}

}  // namespace

// The high half of the first byte is the packet type and the low half the flags: 0x32 is a PUBLISH
// with flags 2, which is QoS 1. CONNECT is decoded without regard to version, since it states its
// own level.
Result<Packet> decode_packet_body(std::uint8_t first_byte, const SharedBytes& body, ProtocolVersion version) {
    const std::uint8_t type_value = first_byte >> 4;
    const std::uint8_t flags = first_byte & 0x0F;
    if (type_value == 0) return fail(MqttError::invalid_packet_type(0));
    const auto type = static_cast<PacketType>(type_value);
    const bool v5 = version == ProtocolVersion::V5;

    // Fixed-header flags are reserved except in PUBLISH [MQTT-2.2.2-1, -2].
    if (type != PacketType::Publish) {
        const bool wants_two =
            type == PacketType::Pubrel || type == PacketType::Subscribe || type == PacketType::Unsubscribe;
        // PUBREL, SUBSCRIBE and UNSUBSCRIBE must carry 0x02, so their first bytes are 0x62, 0x82
        // and 0xA2. The other types checked here must carry 0.
        if (flags != (wants_two ? 0x02 : 0x00)) return fail(bad_flags(type, flags));
    }

    Reader r(body);
    switch (type) {
        case PacketType::Connect: return decode_connect(r);
        case PacketType::Connack: return decode_connack(r, v5);
        case PacketType::Publish: return decode_publish(r, flags, v5);
        case PacketType::Puback: return decode_puback_like<PacketType::Puback>(r, v5);
        case PacketType::Pubrec: return decode_puback_like<PacketType::Pubrec>(r, v5);
        case PacketType::Pubrel: return decode_puback_like<PacketType::Pubrel>(r, v5);
        case PacketType::Pubcomp: return decode_puback_like<PacketType::Pubcomp>(r, v5);
        case PacketType::Subscribe: return decode_subscribe(r, v5);
        case PacketType::Suback: return decode_suback(r, v5);
        case PacketType::Unsubscribe: return decode_unsubscribe(r, v5);
        case PacketType::Unsuback: return decode_unsuback(r, v5);
        case PacketType::Pingreq:
            if (!r.at_end()) return fail(trailing(type));
            return Packet(PingreqPacket{});
        case PacketType::Pingresp:
            if (!r.at_end()) return fail(trailing(type));
            return Packet(PingrespPacket{});
        case PacketType::Disconnect:
            // A 3.1.1 DISCONNECT has no reason code or properties, so its body must be empty.
            if (!v5) {
                if (!r.at_end()) return fail(trailing(type));
                return Packet(DisconnectPacket{});
            }
            return decode_reason_and_properties<DisconnectPacket>(r, kDisconnect, type);
        case PacketType::Auth:
            if (!v5) return fail(MqttError::invalid_packet_type(type_value));  // reserved in 3.1.1
            return decode_reason_and_properties<AuthPacket>(r, kAuth, type);
    }
    return fail(MqttError::invalid_packet_type(type_value));
}

Result<Packet> decode_packet(const SharedBytes& bytes, ProtocolVersion version) {
    auto header = parse_fixed_header(bytes.span());
    if (!header) return fail(header.error());
    // The header can be absent without an error when there are too few bytes to tell its length.
    // That test comes first because the second one dereferences it.
    if (!*header || (*header)->packet_length() > bytes.size()) {
        return fail(MqttError::malformed("Incomplete packet"));
    }
    const FixedHeader& h = **header;
    // The PINGREQ bytes C0 00 make a packet of length 2; a third byte in the buffer fails here.
    // Once the lengths agree, the slice below covers exactly the rest of the buffer.
    if (h.packet_length() != bytes.size()) return fail(MqttError::malformed("Trailing bytes after packet"));
    return decode_packet_body(h.first_byte, bytes.slice(h.header_length, h.remaining_length), version);
}

}  // namespace quenlo::codec
