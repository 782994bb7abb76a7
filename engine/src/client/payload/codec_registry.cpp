/*
 * Keeps codecs by name and encodes outgoing payloads with the default one, looked up afresh on
 * each call.
 */
#include "client/payload/codec_registry.hpp"

#include <mutex>

namespace quenlo::client::payload {

void CodecRegistry::register_codec(std::string name, std::shared_ptr<const PayloadCodec> codec) {
    std::unique_lock lock(codecs_mutex_);
    // Shared ownership lets a caller that already fetched the replaced codec go on using it.
    codecs_.insert_or_assign(std::move(name), std::move(codec));
}

void CodecRegistry::set_default_codec(std::optional<std::string> name) {
    std::unique_lock lock(default_mutex_);
    default_codec_ = std::move(name);
}

std::shared_ptr<const PayloadCodec> CodecRegistry::get(const std::string& name) const {
    std::shared_lock lock(codecs_mutex_);
    auto it = codecs_.find(name);
    if (it == codecs_.end()) return nullptr;
    return it->second;
}

Result<EncodedPayload> CodecRegistry::encode_payload(const codec::SharedBytes& payload) const {
    std::shared_ptr<const PayloadCodec> codec;
    {
        // The scope ends before the codec runs, so a slow encode holds up neither setter; the
        // shared pointer keeps the codec alive meanwhile.
        std::shared_lock lock(default_mutex_);
        if (default_codec_) codec = get(*default_codec_);
    }
    // An unset default and an unregistered name both leave codec null and end here.
    if (!codec || !codec->should_encode(payload.span())) return EncodedPayload{payload.compacted(), std::nullopt};
    auto encoded = codec->encode(payload.span());
    if (!encoded) return fail(encoded.error());
    return EncodedPayload{codec::SharedBytes::copy_of(*encoded), codec->content_type()};
}

}  // namespace quenlo::client::payload
