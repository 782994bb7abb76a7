#pragma once
// Payload codecs by name, which a user of the client may supply with its
// options: publish encodes a payload with the default codec (and sends the
// codec's content type as the PUBLISH Content Type), and the reader decodes a
// received payload with the codec registered under the message's Content
// Type. Without a registry, or without a codec for a name, payloads pass
// unchanged.
//
//   auto registry = std::make_shared<CodecRegistry>();
//   registry->register_codec("gzip", std::make_shared<GzipCodec>());
//   registry->set_default_codec("gzip");
//   auto out = registry->encode_payload(payload);   // bytes, content type "application/gzip"
//
// Standard library only. Thread safety: every member may be called from any
// thread; the default name and the table each have a reader-writer lock,
// taken together only in encode_payload (default name first).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "codec/shared_bytes.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::client::payload {

class PayloadCodec {
public:
    virtual ~PayloadCodec() = default;
    // The codec's own name; the client does not use it.
    virtual std::string name() const = 0;
    // Sent as the Content Type of an encoded message.
    virtual std::string content_type() const = 0;
    virtual Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> payload) const = 0;
    virtual Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> payload) const = 0;
    // Whether this payload is to be encoded at all.
    virtual bool should_encode(std::span<const std::uint8_t> payload) const = 0;
};

struct EncodedPayload {
    codec::SharedBytes payload;
    std::optional<std::string> content_type;  // none: sent as given
};

class CodecRegistry {
public:
    // Replaces a codec registered under the same name.
    void register_codec(std::string name, std::shared_ptr<const PayloadCodec> codec);
    // None: publish encodes nothing.
    void set_default_codec(std::optional<std::string> name);

    // The codec registered under exactly this name (case-sensitive), or none.
    std::shared_ptr<const PayloadCodec> get(const std::string& name) const;

    // The payload as publish sends it: encoded by the default codec when one
    // is named, registered and wants this payload, with its content type;
    // otherwise a copy, without one. A failing encode is the error.
    Result<EncodedPayload> encode_payload(const codec::SharedBytes& payload) const;

private:
    mutable std::shared_mutex default_mutex_;
    std::optional<std::string> default_codec_;
    mutable std::shared_mutex codecs_mutex_;
    std::map<std::string, std::shared_ptr<const PayloadCodec>> codecs_;
};

}  // namespace quenlo::client::payload
