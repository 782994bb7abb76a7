#include "codec/compact.hpp"

namespace quenlo::codec {

Properties compacted(const Properties& properties) {
    Properties out;
    out.reserve(properties.size());
    for (const auto& p : properties) {
        Property copy = p;
        if (auto* b = std::get_if<SharedBytes>(&copy.value)) *b = b->compacted();
        if (auto* s = std::get_if<SharedString>(&copy.value)) *s = s->compacted();
        if (auto* pair = std::get_if<StringPair>(&copy.value)) {
            pair->name = pair->name.compacted();
            pair->value = pair->value.compacted();
        }
        out.push_unchecked(std::move(copy));
    }
    return out;
}

PublishPacket compacted(const PublishPacket& publish) {
    PublishPacket out = publish;
    out.topic = publish.topic.compacted();
    out.payload = publish.payload.compacted();
    out.properties = compacted(publish.properties);
    return out;
}

}  // namespace quenlo::codec
