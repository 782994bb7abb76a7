/*
 * Turns packets into wire bytes by running the same put_body templates twice: first into a Counter
 * for the length, then into a wire::Writer. The length has to come first because the Remaining
 * Length stands before the body and its own size varies. check() runs ahead of both passes, and
 * the writing code leans on it: it reads packet identifiers and property values without testing
 * them again. PUBLISH also has two paths that write just the head, EncodedPublish and the pair
 * publish_sizes and put_publish_head, so that a payload can be shared; their flag bits and field
 * order must stay in step with put_body.
 */
#include "codec/encode.hpp"

#include <string>

#include "codec/wire.hpp"

namespace quenlo::codec {
namespace {

// Strings and binary values carry a two-byte length in front, so this is the longest one that can
// be written.
constexpr std::size_t kMaxString = 0xFFFF;

// Counts what a Writer would write; the encoder's size pass.
class Counter {
public:
    void u8(std::uint8_t) { n_ += 1; }
    void u16(std::uint16_t) { n_ += 2; }
    void u32(std::uint32_t) { n_ += 4; }
    void varint(std::uint32_t v) { n_ += wire::varint_size(v); }
    // The pointer is ignored, so a caller that knows just a size may pass null, as publish_sizes
    // does.
    void raw(const void*, std::size_t k) { n_ += k; }
    // Two bytes of length, then the data: "MQTT" counts as 6.
    void binary(std::string_view s) { n_ += 2 + s.size(); }
    std::size_t count() const { return n_; }

private:
    std::size_t n_ = 0;
};

MqttError too_long(std::size_t n) {
    return MqttError::malformed("String of " + std::to_string(n) + " bytes exceeds 65535");
}

Result<void> check_string(std::string_view s) {
    if (s.size() > kMaxString) return fail(too_long(s.size()));
    return {};
}

Result<void> check_packet_id(std::uint16_t id) {
    if (id == 0) return fail(MqttError::protocol("Packet identifier must not be 0"));
    return {};
}

Result<void> check_properties(const Properties& props) {
    for (const auto& p : props) {
        // Stays false unless a case accepts the value, so a mismatch is refused here rather than
        // making std::get throw in put_property_items. The range tests matter as much: 256 in a
        // Byte property would be cut to 0 by the cast there.
        bool ok = false;
        switch (property_type(p.id)) {
            case PropertyType::Byte:
                ok = std::holds_alternative<std::uint32_t>(p.value) && std::get<std::uint32_t>(p.value) <= 0xFF;
                break;
            case PropertyType::TwoByteInteger:
                ok = std::holds_alternative<std::uint32_t>(p.value) && std::get<std::uint32_t>(p.value) <= 0xFFFF;
                break;
            case PropertyType::FourByteInteger: ok = std::holds_alternative<std::uint32_t>(p.value); break;
            case PropertyType::VariableByteInteger:
                ok = std::holds_alternative<std::uint32_t>(p.value) &&
                     std::get<std::uint32_t>(p.value) <= wire::kMaxVarint;
                break;
            case PropertyType::BinaryData:
                ok = std::holds_alternative<SharedBytes>(p.value);
                // An oversized value returns its own error at once; falling through with ok false
                // would report a wrong type instead.
                if (ok && std::get<SharedBytes>(p.value).size() > kMaxString) {
                    return fail(too_long(std::get<SharedBytes>(p.value).size()));
                }
                break;
            case PropertyType::Utf8String:
                ok = std::holds_alternative<SharedString>(p.value);
                if (ok) {
                    if (auto r = check_string(std::get<SharedString>(p.value).view()); !r) return r;
                }
                break;
            case PropertyType::Utf8StringPair:
                ok = std::holds_alternative<StringPair>(p.value);
                if (ok) {
                    const auto& pair = std::get<StringPair>(p.value);
                    if (auto r = check_string(pair.name.view()); !r) return r;
                    if (auto r = check_string(pair.value.view()); !r) return r;
                }
                break;
        }
        if (!ok) {
            return fail(MqttError::protocol("Property " + std::string(property_name(p.id)) +
                                            " holds a value of the wrong type"));
        }
    }
    return {};
}

// `message_expiry`: the value written for a Message Expiry Interval (a
// four-byte integer, so the size is the same).
template <typename Out>
void put_property_items(const Properties& props, Out& out, std::optional<std::uint32_t> message_expiry = std::nullopt) {
    for (const auto& p : props) {
        // The property's identifier is itself a Variable Byte Integer, hence varint and not u8.
        out.varint(property_value(p.id));
        switch (property_type(p.id)) {
            case PropertyType::Byte: out.u8(static_cast<std::uint8_t>(std::get<std::uint32_t>(p.value))); break;
            case PropertyType::TwoByteInteger:
                out.u16(static_cast<std::uint16_t>(std::get<std::uint32_t>(p.value)));
                break;
            case PropertyType::FourByteInteger:
                out.u32(message_expiry && p.id == PropertyId::MessageExpiryInterval ? *message_expiry
                                                                                     : std::get<std::uint32_t>(p.value));
                break;
            case PropertyType::VariableByteInteger: out.varint(std::get<std::uint32_t>(p.value)); break;
            case PropertyType::BinaryData: out.binary(std::get<SharedBytes>(p.value).view()); break;
            case PropertyType::Utf8String: out.binary(std::get<SharedString>(p.value).view()); break;
            case PropertyType::Utf8StringPair: {
                const auto& pair = std::get<StringPair>(p.value);
                out.binary(pair.name.view());
                out.binary(pair.value.view());
                break;
            }
        }
    }
}

// Counts by running the real item writer, so the length prefix cannot drift from the bytes that
// follow it. The expiry override is not needed here, since it does not change the size.
std::size_t property_items_size(const Properties& props) {
    Counter c;
    put_property_items(props, c);
    return c.count();
}

template <typename Out>
void put_properties(const Properties& props, Out& out) {
    // The prefix counts the items but not itself: 130 bytes of items take a two-byte prefix, 132
    // bytes in total. An empty list still writes its prefix, a single 0.
    const std::size_t n = property_items_size(props);
    out.varint(static_cast<std::uint32_t>(n));
    put_property_items(props, out);
}

// The will's properties as written: the Will Delay Interval first, then the
// properties the will's PUBLISH will carry.
Properties will_wire_properties(const WillProperties& w) {
    // Both check() and put_body build the will's list through this function, so what is validated
    // is what is written. That is also why push_unchecked will do here: check_properties goes over
    // the finished list before a byte is written.
    Properties p;
    if (w.will_delay_interval) (void)p.add_integer(PropertyId::WillDelayInterval, *w.will_delay_interval);
    for (const auto& item : will_properties_to_publish_properties(w)) p.push_unchecked(item);
    return p;
}

// ---- checks (the refusals of the header comment) ----

Result<void> check(const ConnectPacket& c, bool v5) {
    if (auto r = check_string(c.client_id); !r) return r;
    // The 3.1.1 form drops properties, so a bad one is no reason to refuse the packet there.
    if (v5) {
        if (auto r = check_properties(c.properties); !r) return r;
    }
    if (c.will) {
        if (auto r = check_string(c.will->topic); !r) return r;
        // Inside a CONNECT the will's payload is a length-prefixed field, so it has the 65,535
        // byte limit that the payload of a PUBLISH does not.
        if (c.will->payload.size() > kMaxString) return fail(too_long(c.will->payload.size()));
        if (v5) {
            if (auto r = check_properties(will_wire_properties(c.will->properties)); !r) return r;
        }
    }
    if (c.username) {
        if (auto r = check_string(*c.username); !r) return r;
    }
    // Tested even where put_body will leave the password out: a 3.1.1 CONNECT with an oversized
    // password and no user name is still refused.
    if (c.password && c.password->size() > kMaxString) return fail(too_long(c.password->size()));
    return {};
}

Result<void> check(const PublishPacket& p, bool v5) {
    if (auto r = check_string(p.topic.view()); !r) return r;
    // At QoS 0 the identifier is not looked at, because put_body does not write one. For the other
    // levels this test is what allows put_body to dereference packet_id.
    if (p.qos != QoS::AtMostOnce) {
        if (!p.packet_id) {
            return fail(MqttError::protocol("PUBLISH with QoS " + std::to_string(qos_value(p.qos)) +
                                            " needs a packet identifier"));
        }
        if (auto r = check_packet_id(*p.packet_id); !r) return r;
    }
    if (v5) return check_properties(p.properties);
    return {};
}

Result<void> check(const SubscribePacket& s, bool v5) {
    if (auto r = check_packet_id(s.packet_id); !r) return r;
    for (const auto& t : s.subscriptions) {
        if (auto r = check_string(t.filter); !r) return r;
        // The field has two bits in the options byte and MQTT reserves the value 3. The test
        // applies to both forms, although 3.1.1 does not write the field.
        if (t.options.retain_handling > 2) {
            return fail(MqttError::protocol("Invalid retain handling " + std::to_string(t.options.retain_handling)));
        }
    }
    if (v5) return check_properties(s.properties);
    return {};
}

Result<void> check(const UnsubscribePacket& u, bool v5) {
    if (auto r = check_packet_id(u.packet_id); !r) return r;
    for (const auto& f : u.filters) {
        if (auto r = check_string(f); !r) return r;
    }
    if (v5) return check_properties(u.properties);
    return {};
}

// Fallback for packet types without an overload of their own; the non-template overloads win for
// theirs. Each member is tested only if the type has it, so a SUBACK gets both tests. A new packet
// type with strings or other limits needs its own overload, as nothing here would look at them.
template <typename T>
Result<void> check(const T& t, bool v5) {
    if constexpr (requires { t.packet_id; }) {
        if (auto r = check_packet_id(t.packet_id); !r) return r;
    }
    if constexpr (requires { t.properties; }) {
        if (v5) return check_properties(t.properties);
    }
    return {};
}

// ---- bodies ----

template <typename Out>
void put_body(const ConnectPacket& c, bool v5, Out& out) {
    out.binary("MQTT");
    out.u8(v5 ? 5 : (c.bridge_mark ? 0x84 : 4));
    // Worked example: clean start (0x02), a retained will (0x04 and 0x20) at QoS 1 (1 << 3 = 0x08)
    // and a user name (0x80) give 0xAE.
    std::uint8_t flags = 0;
    if (c.clean_start) flags |= 0x02;
    if (c.will) {
        flags |= 0x04;
        flags |= static_cast<std::uint8_t>(qos_value(c.will->qos) << 3);
        if (c.will->retain) flags |= 0x20;
    }
    // MQTT 3.1.1 has no password without a user name [MQTT-3.1.2-22].
    const bool username = c.username.has_value();
    const bool password = c.password.has_value() && (v5 || username);
    if (password) flags |= 0x40;
    if (username) flags |= 0x80;
    out.u8(flags);
    out.u16(c.keep_alive);
    if (v5) put_properties(c.properties, out);
    // The fields from here on carry no tags: a reader knows which are present from the flags byte
    // alone and takes them in this fixed order. The user name and password must therefore be
    // written under the same two booleans that set their flags.
    out.binary(c.client_id);
    if (c.will) {
        if (v5) put_properties(will_wire_properties(c.will->properties), out);
        out.binary(c.will->topic);
        out.binary(c.will->payload.view());
    }
    if (username) out.binary(*c.username);
    if (password) out.binary(c.password->view());
}

template <typename Out>
void put_body(const ConnackPacket& c, bool v5, Out& out) {
    out.u8(c.session_present ? 1 : 0);
    if (v5) {
        out.u8(reason_value(c.reason_code));
        put_properties(c.properties, out);
    } else {
        out.u8(connack_return_code_v311(c.reason_code));
    }
}

template <typename Out>
void put_body(const PublishPacket& p, bool v5, Out& out) {
    out.binary(p.topic.view());
    // Relies on check() having refused a missing identifier; dereferencing an empty optional would
    // be undefined.
    if (p.qos != QoS::AtMostOnce) out.u16(*p.packet_id);
    if (v5) put_properties(p.properties, out);
    // The payload has no length of its own. It runs to the end of the packet, so it has to be
    // written last.
    out.raw(p.payload.data(), p.payload.size());
}

template <PacketType Kind, typename Out>
void put_body(const PubAckLike<Kind>& a, bool v5, Out& out) {
    out.u16(a.packet_id);
    if (!v5) return;
    // Three sizes are possible in 5.0: the identifier alone (2 bytes) for Success without
    // properties, 3 bytes with another reason and no properties, and the full form. A reader tells
    // them apart by the Remaining Length, so the empty property list is left out, not written as
    // 0.
    if (a.reason_code == ReasonCode::Success && a.properties.empty()) return;
    out.u8(reason_value(a.reason_code));
    if (!a.properties.empty()) put_properties(a.properties, out);
}

template <typename Out>
void put_body(const SubscribePacket& s, bool v5, Out& out) {
    out.u16(s.packet_id);
    if (v5) put_properties(s.properties, out);
    for (const auto& t : s.subscriptions) {
        out.binary(t.filter);
        // QoS sits in bits 0 and 1, retain handling in bits 4 and 5. QoS 1 with no_local and
        // retain handling 2 gives 0x01 | 0x04 | 0x20 = 0x25. In 3.1.1 the upper bits are reserved
        // and stay 0.
        std::uint8_t options = qos_value(t.options.qos);
        if (v5) {
            if (t.options.no_local) options |= 0x04;
            if (t.options.retain_as_published) options |= 0x08;
            options |= static_cast<std::uint8_t>(t.options.retain_handling << 4);
        }
        out.u8(options);
    }
}

template <typename Out>
void put_body(const SubackPacket& s, bool v5, Out& out) {
    out.u16(s.packet_id);
    if (v5) put_properties(s.properties, out);
    for (ReasonCode c : s.reason_codes) out.u8(v5 ? reason_value(c) : suback_code_v311(c));
}

template <typename Out>
void put_body(const UnsubscribePacket& u, bool v5, Out& out) {
    out.u16(u.packet_id);
    if (v5) put_properties(u.properties, out);
    for (const auto& f : u.filters) out.binary(f);
}

template <typename Out>
void put_body(const UnsubackPacket& u, bool v5, Out& out) {
    out.u16(u.packet_id);
    if (!v5) return;
    put_properties(u.properties, out);
    for (ReasonCode c : u.reason_codes) out.u8(reason_value(c));
}

// Pings have no body, so their Remaining Length is 0 and the packet is two bytes.
template <typename Out>
void put_body(const PingreqPacket&, bool, Out&) {}
template <typename Out>
void put_body(const PingrespPacket&, bool, Out&) {}

// The constraint keeps this template from accepting other types: a packet type without a put_body
// then fails to compile instead of being written in this form.
template <typename T, typename Out>
    requires std::same_as<T, DisconnectPacket> || std::same_as<T, AuthPacket>
void put_body(const T& t, bool v5, Out& out) {
    if (!v5) return;
    // An empty body stands for Success, so a plain DISCONNECT is just its two-byte fixed header.
    if (t.reason_code == ReasonCode::Success && t.properties.empty()) return;
    out.u8(reason_value(t.reason_code));
    if (!t.properties.empty()) put_properties(t.properties, out);
}

std::uint8_t first_byte(const Packet& packet) {
    const auto type = static_cast<std::uint8_t>(packet_type(packet));
    std::uint8_t flags = 0;
    if (const auto* p = std::get_if<PublishPacket>(&packet)) {
        flags = static_cast<std::uint8_t>(qos_value(p->qos) << 1);
        // DUP has no meaning at QoS 0 and is dropped there. A retained duplicate at QoS 1 comes to
        // 0x30 | 0x02 | 0x08 | 0x01 = 0x3B.
        if (p->dup && p->qos != QoS::AtMostOnce) flags |= 0x08;
        if (p->retain) flags |= 0x01;
    } else if (std::holds_alternative<PubrelPacket>(packet) || std::holds_alternative<SubscribePacket>(packet) ||
               std::holds_alternative<UnsubscribePacket>(packet)) {
        // MQTT fixes the reserved flag bits of these three types at 0010; a receiver treats other
        // values as malformed.
        flags = 0x02;
    }
    return static_cast<std::uint8_t>(type << 4 | flags);
}

// Validates and returns the body length.
Result<std::uint32_t> body_length(const Packet& packet, bool v5) {
    if (!v5 && std::holds_alternative<AuthPacket>(packet)) {
        return fail(MqttError::protocol("AUTH requires MQTT 5.0"));
    }
    return std::visit(
        [v5](const auto& p) -> Result<std::uint32_t> {
            // Must come before put_body, even for counting: the size pass already dereferences
            // packet_id and calls std::get on property values.
            if (auto r = check(p, v5); !r) return fail(r.error());
            Counter c;
            put_body(p, v5, c);
            // Tested on the full-width count, before the cast to 32 bits could cut it.
            if (c.count() > wire::kMaxVarint) return fail(MqttError::packet_too_large(c.count(), wire::kMaxVarint));
            return static_cast<std::uint32_t>(c.count());
        },
        packet);
}

}  // namespace

Result<std::size_t> encoded_size(const Packet& packet, ProtocolVersion version) {
    auto body = body_length(packet, version == ProtocolVersion::V5);
    if (!body) return fail(body.error());
    // Type byte, length field, body: a body of 200 bytes needs a two-byte length, so 203 in total.
    return 1 + wire::varint_size(*body) + std::size_t{*body};
}

Result<std::size_t> encode_to(const Packet& packet, ProtocolVersion version, std::span<std::uint8_t> out) {
    const bool v5 = version == ProtocolVersion::V5;
    auto body = body_length(packet, v5);
    if (!body) return fail(body.error());
    const std::size_t total = 1 + wire::varint_size(*body) + std::size_t{*body};
    // The Writer is given a bare pointer and no size, so the room has to be proved here, before
    // the first byte.
    if (out.size() < total) return fail(MqttError::invalid_state("encode buffer too small"));
    wire::Writer w(out.data());
    w.u8(first_byte(packet));
    w.varint(*body);
    std::visit([&](const auto& p) { put_body(p, v5, w); }, packet);
    return total;
}

Result<void> encode(const Packet& packet, ProtocolVersion version, std::vector<std::uint8_t>& out) {
    // Sizing first means that a refused packet returns before `out` is touched.
    auto size = encoded_size(packet, version);
    if (!size) return fail(size.error());
    const std::size_t at = out.size();
    out.resize(at + *size);
    // The span is taken after resize, which may have moved the storage. It starts at the old end,
    // so packets already in the vector are kept.
    auto written = encode_to(packet, version, std::span<std::uint8_t>(out.data() + at, *size));
    if (!written) {
        // Cuts the vector back to its former length, so a failure leaves no half-written packet
        // behind.
        out.resize(at);
        return fail(written.error());
    }
    return {};
}

Result<EncodedPublish> EncodedPublish::encode(const PublishPacket& publish, ProtocolVersion version) {
    const bool v5 = version == ProtocolVersion::V5;
    if (auto r = check(publish, v5); !r) return fail(r.error());
    // The head is everything but the payload.
    Counter c;
    c.binary(publish.topic.view());
    // Just the two bytes matter to the count; the real identifier is written below.
    if (publish.qos != QoS::AtMostOnce) c.u16(0);
    if (v5) put_properties(publish.properties, c);
    // The Remaining Length covers the payload although the head does not hold it. In 3.1.1, topic
    // "a/b" at QoS 1 with 1,000 payload bytes counts 5 + 2 = 7, so the body is 1,007 and the head
    // 1 + 2 + 7 = 10 bytes.
    const std::size_t body = c.count() + publish.payload.size();
    if (body > wire::kMaxVarint) return fail(MqttError::packet_too_large(body, wire::kMaxVarint));

    EncodedPublish e;
    e.head_size_ = 1 + wire::varint_size(static_cast<std::uint32_t>(body)) + c.count();
    std::uint8_t* dst = e.inline_.data();
    // head_data() chooses the buffer by whether heap_ is empty, so heap_ may be filled only when
    // the head does not fit inline. The pointer is not kept in the object, because a move or copy
    // would leave it aimed at the old inline array.
    if (e.head_size_ > e.inline_.size()) {
        e.heap_.resize(e.head_size_);
        dst = e.heap_.data();
    }
    wire::Writer w(dst);
    std::uint8_t first = static_cast<std::uint8_t>(0x30 | qos_value(publish.qos) << 1);
    if (publish.dup && publish.qos != QoS::AtMostOnce) first |= 0x08;
    if (publish.retain) first |= 0x01;
    w.u8(first);
    w.varint(static_cast<std::uint32_t>(body));
    w.binary(publish.topic.view());
    if (publish.qos != QoS::AtMostOnce) w.u16(*publish.packet_id);
    if (v5) put_properties(publish.properties, w);
    e.payload_ = publish.payload;
    return e;
}

namespace {

// Shared by the size and the write step, so both decide alike whether the identifier is there. If
// they disagreed, the head would not match its computed length.
bool adds_subscription_identifier(const PublishCopy& copy, bool v5) {
    return v5 && copy.subscription_id && *copy.subscription_id >= 1 && *copy.subscription_id <= wire::kMaxVarint;
}

}  // namespace

Result<PublishSizes> publish_sizes(const PublishCopy& copy, ProtocolVersion version) {
    const bool v5 = version == ProtocolVersion::V5;
    const PublishPacket& body = copy.body;
    if (auto r = check_string(body.topic.view()); !r) return fail(r.error());
    Counter c;
    c.binary(body.topic.view());
    // QoS, flags and identifier come from the copy; the values the shared body has for them are
    // not read.
    if (copy.qos != QoS::AtMostOnce) {
        if (!copy.packet_id) return fail(MqttError::protocol("PUBLISH with QoS " + std::to_string(qos_value(copy.qos)) +
                                                             " needs a packet identifier"));
        if (auto r = check_packet_id(*copy.packet_id); !r) return fail(r.error());
        c.u16(0);
    }
    if (v5) {
        if (auto r = check_properties(body.properties); !r) return fail(r.error());
        // The identifier belongs to the property length, so it is added before the prefix is
        // counted. A subscription_id of 300 adds one byte for the property's identifier and two
        // for the value.
        std::size_t props = property_items_size(body.properties);
        if (adds_subscription_identifier(copy, v5)) {
            props += wire::varint_size(property_value(PropertyId::SubscriptionIdentifier)) +
                     wire::varint_size(*copy.subscription_id);
        }
        c.varint(static_cast<std::uint32_t>(props));
        c.raw(nullptr, props);
    }
    const std::size_t body_size = c.count() + body.payload.size();
    if (body_size > wire::kMaxVarint) return fail(MqttError::packet_too_large(body_size, wire::kMaxVarint));
    PublishSizes sizes;
    sizes.remaining = body_size;
    sizes.head = 1 + wire::varint_size(static_cast<std::uint32_t>(body_size)) + c.count();
    sizes.packet = sizes.head + body.payload.size();
    return sizes;
}

// Makes no checks: it needs the sizes from a successful publish_sizes call with the same copy and
// version, and writes through a bare pointer.
void put_publish_head(const PublishCopy& copy, ProtocolVersion version, const PublishSizes& sizes, std::uint8_t* out) {
    const bool v5 = version == ProtocolVersion::V5;
    const PublishPacket& body = copy.body;
    wire::Writer w(out);
    std::uint8_t first = static_cast<std::uint8_t>(0x30 | qos_value(copy.qos) << 1);
    if (copy.dup && copy.qos != QoS::AtMostOnce) first |= 0x08;
    if (copy.retain) first |= 0x01;
    w.u8(first);
    w.varint(static_cast<std::uint32_t>(sizes.remaining));
    w.binary(body.topic.view());
    if (copy.qos != QoS::AtMostOnce) w.u16(*copy.packet_id);
    if (v5) {
        const bool id = adds_subscription_identifier(copy, v5);
        std::size_t props = property_items_size(body.properties);
        if (id) {
            props += wire::varint_size(property_value(PropertyId::SubscriptionIdentifier)) +
                     wire::varint_size(*copy.subscription_id);
        }
        // Comes before the items and must already include the identifier written after them;
        // otherwise a reader would take those last bytes for payload.
        w.varint(static_cast<std::uint32_t>(props));
        put_property_items(body.properties, w, copy.message_expiry);
        if (id) {
            w.varint(property_value(PropertyId::SubscriptionIdentifier));
            w.varint(*copy.subscription_id);
        }
    }
}

void EncodedPublish::append_to(std::vector<std::uint8_t>& out) const {
    // The head already announces the payload's length, so the two must be appended back to back.
    out.insert(out.end(), head_data(), head_data() + head_size_);
    out.insert(out.end(), payload_.begin(), payload_.end());
}

}  // namespace quenlo::codec
