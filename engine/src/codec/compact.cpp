#include "codec/compact.hpp"

#include <algorithm>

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

namespace {

// Calls `f` with every byte run of the message's property values.
template <typename F>
void for_each_property_run(const Properties& properties, F&& f) {
    for (const auto& p : properties) {
        if (const auto* b = std::get_if<SharedBytes>(&p.value)) f(*b);
        if (const auto* s = std::get_if<SharedString>(&p.value)) f(s->bytes());
        if (const auto* pair = std::get_if<StringPair>(&p.value)) {
            f(pair->name.bytes());
            f(pair->value.bytes());
        }
    }
}

}  // namespace

std::size_t value_bytes(const PublishPacket& publish) {
    std::size_t n = publish.topic.size() + publish.payload.size();
    if (!publish.properties.empty())
        for_each_property_run(publish.properties, [&](const SharedBytes& run) { n += run.size(); });
    return n;
}

bool pins_block(const PublishPacket& publish) {
    std::size_t block = std::max(publish.topic.bytes().block_size(), publish.payload.block_size());
    if (!publish.properties.empty())
        for_each_property_run(publish.properties,
                              [&](const SharedBytes& run) { block = std::max(block, run.block_size()); });
    return block > kPinFactor * value_bytes(publish);
}

}  // namespace quenlo::codec
