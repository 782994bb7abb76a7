/*
 * Moves a message's bytes out of the blocks they were sliced from into one new block of exactly
 * their summed size. The sizes are added up first, then a Packer allocates that much and places
 * each run behind the last, so the size pass and the copy pass must agree on which values hold
 * bytes. The pinning test compares the largest block behind a message with the message's own byte
 * count.
 */
#include "codec/compact.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace quenlo::codec {

namespace {

// Copies byte runs one after another into one block of a known size and
// hands out each copy as a slice of it.
class Packer {
public:
    explicit Packer(std::size_t total) {
        if (total == 0) return;
        auto block = std::make_shared_for_overwrite<std::uint8_t[]>(total);
        // The cursor is taken before the move below empties block; afterwards block_ keeps the
        // memory alive.
        at_ = block.get();
        block_ = SharedBytes(std::move(block), at_, total);
    }

    SharedBytes copy(const SharedBytes& run) {
        // There is no bounds check, so the runs may not add up to more than total. Returning early
        // also keeps memcpy away from the null cursor of a Packer built with 0.
        if (run.empty()) return {};
        std::memcpy(at_, run.data(), run.size());
        SharedBytes out = block_.slice(static_cast<std::size_t>(at_ - block_.data()), run.size());
        at_ += run.size();
        return out;
    }
    SharedString copy(const SharedString& text) { return SharedString::from_bytes(copy(text.bytes())); }

private:
    SharedBytes block_;
    std::uint8_t* at_ = nullptr;
};

// The byte runs of the property values, in the order compacted_into copies them.
template <typename F>
void for_each_property_run(const Properties& properties, F&& f) {
    for (const auto& p : properties) {
        // Integer values are skipped. A new value type that holds bytes needs a branch both here
        // and in compacted_into, or the block comes out too small.
        if (const auto* b = std::get_if<SharedBytes>(&p.value)) f(*b);
        if (const auto* s = std::get_if<SharedString>(&p.value)) f(s->bytes());
        if (const auto* pair = std::get_if<StringPair>(&p.value)) {
            f(pair->name.bytes());
            f(pair->value.bytes());
        }
    }
}

std::size_t property_bytes(const Properties& properties) {
    std::size_t n = 0;
    for_each_property_run(properties, [&](const SharedBytes& run) { n += run.size(); });
    return n;
}

Properties compacted_into(const Properties& properties, Packer& packer) {
    Properties out;
    out.reserve(properties.size());
    for (const auto& p : properties) {
        Property copy = p;
        if (auto* b = std::get_if<SharedBytes>(&copy.value)) *b = packer.copy(*b);
        if (auto* s = std::get_if<SharedString>(&copy.value)) *s = packer.copy(*s);
        if (auto* pair = std::get_if<StringPair>(&copy.value)) {
            pair->name = packer.copy(pair->name);
            pair->value = packer.copy(pair->value);
        }
        out.push_unchecked(std::move(copy));
    }
    return out;
}

}  // namespace

Properties compacted(const Properties& properties) {
    Packer packer(property_bytes(properties));
    return compacted_into(properties, packer);
}

// One block for topic, payload and property values: a queued message costs
// one allocation for its bytes, not one per value.
PublishPacket compacted(const PublishPacket& publish) {
    // A 3-byte topic, a 5-byte payload and one user property a=bc need 11 bytes: the topic lands
    // at offset 0, the payload at 3, the property at 8.
    Packer packer(value_bytes(publish));
    PublishPacket out = publish;
    out.topic = packer.copy(publish.topic);
    out.payload = packer.copy(publish.payload);
    if (!publish.properties.empty()) out.properties = compacted_into(publish.properties, packer);
    return out;
}


std::size_t value_bytes(const PublishPacket& publish) {
    return publish.topic.size() + publish.payload.size() + property_bytes(publish.properties);
}

bool pins_block(const PublishPacket& publish) {
    std::size_t block = std::max(publish.topic.bytes().block_size(), publish.payload.block_size());
    if (!publish.properties.empty())
        for_each_property_run(publish.properties,
                              [&](const SharedBytes& run) { block = std::max(block, run.block_size()); });
    // With 100 bytes of values, a 400-byte block does not count as pinned and a 401-byte block
    // does.
    return block > kPinFactor * value_bytes(publish);
}

const void* pinned_block(const PublishPacket& publish) {
    if (!pins_block(publish)) return nullptr;
    const void* block = publish.payload.block_id();
    return block ? block : publish.topic.bytes().block_id();
}

}  // namespace quenlo::codec
