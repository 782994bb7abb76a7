// Feeds arbitrary bytes to the packet reader's decode step in arbitrary
// chunks, for both protocol forms. Every packet that decodes must encode
// again and decode back to itself; the topic rules run on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "codec/compact.hpp"
#include "codec/decode.hpp"
#include "codec/encode.hpp"
#include "codec/sender_properties.hpp"
#include "codec/topic.hpp"
#include "transport/packet_io/try_decode.hpp"

using namespace quenlo;

namespace {

void check_round_trip(const codec::Packet& packet, codec::ProtocolVersion version) {
    (void)codec::to_string(packet);
    // A CONNECT names its own protocol level, and encode() writes the level of the form it is
    // given. Encoding a level 4 CONNECT as 5.0 would change the packet, so its own level replaces
    // the stream's version.
    if (const auto* c = std::get_if<codec::ConnectPacket>(&packet)) {
        auto own = codec::version_from_level(c->protocol_level);
        if (!own) return;  // decoded only as far as the level
        version = *own;
    }
    std::vector<std::uint8_t> bytes;
    auto encoded = codec::encode(packet, version, bytes);
    if (!encoded) std::abort();
    auto size = codec::encoded_size(packet, version);
    if (!size || *size != bytes.size()) std::abort();
    // Packets are compared, not bytes: the encoder picks the short forms of acknowledgements, so
    // its output may differ from the input.
    auto again = codec::decode_packet(codec::SharedBytes::copy_of(bytes), version);
    if (!again || !(*again == packet)) std::abort();

    if (const auto* p = std::get_if<codec::PublishPacket>(&packet)) {
        auto e = codec::EncodedPublish::encode(*p, version);
        if (!e || e->size() != bytes.size()) std::abort();
        if (!(codec::compacted(*p) == *p)) std::abort();
        codec::Properties props = p->properties;
        codec::stamp_sender_properties(props, "user", "client");
        // The stamped value must be the first one found, even when the packet arrived with a user
        // property of the same name.
        if (props.first_user_property(codec::kClientIdProperty) != "client") std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Control byte 0x83, for example: bit 0 gives 5.0, 0x83 >> 1 is 65 so chunks are 66 bytes, and
    // bit 7 sets the 64-byte packet limit.
    const std::uint8_t control = data[0];
    const auto version = (control & 1) ? codec::ProtocolVersion::V5 : codec::ProtocolVersion::V311;
    const std::size_t chunk = 1 + (control >> 1);  // 1 to 128 bytes per read
    const std::size_t max_packet = (control & 0x80) ? 64 : 1 << 20;
    const std::uint8_t* input = data + 1;
    const std::size_t length = size - 1;

    transport::packet_io::ReadBuffer buffer(256);
    for (std::size_t at = 0; at < length; at += chunk) {
        buffer.append({input + at, std::min(chunk, length - at)});
        // One chunk can complete several packets, so this drains the buffer until an empty result
        // asks for more bytes. An error ends the run before the topic rules.
        for (;;) {
            auto r = transport::packet_io::try_decode_packet(buffer, version, max_packet);
            if (!r) return 0;
            if (!*r) break;
            check_round_trip(**r, version);
        }
    }

    const std::string_view text(reinterpret_cast<const char*>(input), length);
    const std::size_t cut = text.find('\n');
    const std::string_view topic = text.substr(0, cut);
    const std::string_view filter = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    const bool matches = codec::topic_matches_filter(topic, filter);
    // Topics starting with '$' are left out because a leading wildcard does not match them in
    // MQTT.
    if (codec::validate_topic_filter(filter) && codec::validate_topic_name(topic) && filter == "#" &&
        !topic.starts_with('$') && !matches) {
        std::abort();
    }
    (void)codec::split_shared_subscription(filter);
    (void)codec::validate_client_id(topic);
    return 0;
}
