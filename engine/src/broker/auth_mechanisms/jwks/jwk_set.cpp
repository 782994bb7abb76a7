/*
 * Turns the JSON text of a key set into JwksKey values in two stages with different tolerance. The
 * first reads the text into JwkEntry records and fails as a whole on malformed JSON, a wrong type,
 * a duplicate known member or a missing required one. The second converts entry by entry and
 * leaves out a key it cannot use, so one odd key does not cost the others. RSA keys become a DER
 * structure and EC keys an uncompressed curve point.
 */
#include "broker/auth_mechanisms/jwks/jwk_set.hpp"

#include <optional>

#include <fmt/format.h>

#include "broker/auth_mechanisms/jwks/log_target.hpp"
#include "encoding/base64.hpp"
#include "json/text_reader.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth_mechanisms::jwks {
namespace {

using Bytes = std::vector<std::uint8_t>;
using json::JsonReadError;
using json::JsonTextReader;
using json::ReadResult;

// The members of one key object that matter; the rest is skipped.
struct JwkEntry {
    // An empty optional stands for both an absent member and an explicit null.
    std::optional<std::string> kty, kid, alg, use, crv, n, e, x, y;
};

// Called with the reader just past the colon; on success it has consumed exactly one value, which
// read_object relies on to find the next key.
ReadResult<void> read_entry_member(JsonTextReader& r, const std::string& key, JwkEntry& entry,
                                   std::vector<std::string>& seen) {
    std::optional<std::string>* slot = nullptr;
    if (key == "kty") slot = &entry.kty;
    else if (key == "kid") slot = &entry.kid;
    else if (key == "alg") slot = &entry.alg;
    else if (key == "use") slot = &entry.use;
    else if (key == "crv") slot = &entry.crv;
    else if (key == "n") slot = &entry.n;
    else if (key == "e") slot = &entry.e;
    else if (key == "x") slot = &entry.x;
    else if (key == "y") slot = &entry.y;
    // Unknown members leave before the duplicate check, so they may repeat.
    if (!slot) return r.skip_value();

    // A filled slot would not be enough to spot a repeat: in {"alg":null,"alg":"RS256"} the first
    // value leaves the slot empty, yet the second is still a duplicate.
    for (const auto& s : seen)
        if (s == key) return std::unexpected(r.error_here(json::msg::duplicate_field(key)));
    seen.push_back(key);

    const auto c = r.peek_after_whitespace();
    // "kty" is required and "kid" must be text when given; the other members may be null.
    if (c == 'n' && key != "kty" && key != "kid") {
        // Steps over the "n" that was only peeked at, then checks the remaining letters. The slot
        // stays empty, as if the member were absent.
        r.advance();
        return r.read_literal_rest("ull");
    }
    if (c != '"') return std::unexpected(r.invalid_type("a string"));
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
    return {};
}

// Walks one object and calls on_member after each colon; the callback must consume the value.
// Error paths skip leave_nested, since the callers give up on the reader after a failure.
template <class OnMember>
ReadResult<void> read_object(JsonTextReader& r, std::string_view expected, OnMember&& on_member) {
    if (r.peek_after_whitespace() != '{') return std::unexpected(r.invalid_type(expected));
    if (auto n = r.enter_nested(); !n) return n;
    r.advance();
    bool first = true;
    for (;;) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(key.error());
        // An empty optional marks the end of the object and is not an error.
        if (!*key) break;
        if (auto c = r.read_colon(); !c) return c;
        if (auto m = on_member(**key); !m) return m;
    }
    if (auto end = r.end_object(); !end) return end;
    r.leave_nested();
    return {};
}

ReadResult<JwkEntry> read_entry(JsonTextReader& r) {
    JwkEntry entry;
    std::vector<std::string> seen;
    auto ok = read_object(r, "struct JwkEntry",
                          [&](const std::string& key) { return read_entry_member(r, key, entry, seen); });
    if (!ok) return std::unexpected(ok.error());
    // Checked only after the closing brace, because members may come in any order.
    if (!entry.kty) return std::unexpected(r.error_here(json::msg::missing_field("kty")));
    return entry;
}

ReadResult<std::vector<JwkEntry>> read_document(std::string_view body) {
    JsonTextReader r(body);
    // Optional, to tell a missing "keys" from an empty one: {} is an error, {"keys":[]} gives an
    // empty list.
    std::optional<std::vector<JwkEntry>> keys;
    auto ok = read_object(r, "struct JwksResponse", [&](const std::string& key) -> ReadResult<void> {
        if (key != "keys") return r.skip_value();
        if (keys) return std::unexpected(r.error_here(json::msg::duplicate_field("keys")));
        if (r.peek_after_whitespace() != '[') return std::unexpected(r.invalid_type("a sequence"));
        if (auto n = r.enter_nested(); !n) return n;
        r.advance();
        keys.emplace();
        bool first = true;
        for (;;) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto entry = read_entry(r);
            if (!entry) return std::unexpected(entry.error());
            keys->push_back(std::move(*entry));
        }
        if (auto end = r.end_array(); !end) return end;
        r.leave_nested();
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    if (!keys) return std::unexpected(r.error_here(json::msg::missing_field("keys")));
    if (auto end = r.end_of_text(); !end) return std::unexpected(end.error());
    return std::move(*keys);
}

std::expected<Bytes, std::string> decode_member(const std::string& text) {
    auto bytes = encoding::base64url_decode(text);
    if (!bytes) return std::unexpected("base64 decode error: " + bytes.error().to_string());
    return std::move(*bytes);
}

// Writes the shortest DER length: 127 is 7F, 128 is 81 80, 300 is 82 01 2C. Two length bytes are
// the most it writes, so callers must keep len within kMaxDerContent or the high bits are lost.
void append_der_length(Bytes& out, std::size_t len) {
    if (len < 128) {
        out.push_back(static_cast<std::uint8_t>(len));
    } else if (len < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    }
}

constexpr std::size_t kMaxDerContent = 65535;

// Encodes an unsigned big-endian number as a DER INTEGER: 00 01 00 01 becomes 02 03 01 00 01, and
// 80 becomes 02 02 00 80. The value must not be empty, as its first byte is read;
// rsa_public_key_der checks that.
std::optional<Bytes> der_integer(std::span<const std::uint8_t> value) {
    std::size_t start = 0;
    while (start + 1 < value.size() && value[start] == 0) ++start;  // keep one byte of an all-zero value
    const auto digits = value.subspan(start);
    // DER integers are signed, so a number whose top bit is set needs a leading zero byte to stay
    // positive.
    const bool sign_byte = (digits[0] & 0x80) != 0;
    const std::size_t content = digits.size() + (sign_byte ? 1 : 0);
    if (content > kMaxDerContent) return std::nullopt;
    Bytes out{0x02};
    append_der_length(out, content);
    if (sign_byte) out.push_back(0x00);
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

// An entry without "n" or "e" is passed over silently, while one that is present but cannot be
// converted is logged.
std::optional<JwksKey> rsa_key(const JwkEntry& entry, std::string alg, const std::string& kid) {
    if (!entry.n || !entry.e) return std::nullopt;
    auto n = decode_member(*entry.n);
    // After a failed modulus the exponent is not decoded; the placeholder is never used, because
    // the branches below test n first.
    auto e = n ? decode_member(*entry.e) : std::expected<Bytes, std::string>{};
    std::expected<Bytes, std::string> der = std::unexpected(std::string());
    if (!n) der = std::unexpected(n.error());
    else if (!e) der = std::unexpected(e.error());
    else der = rsa_public_key_der(*n, *e);
    if (!der) {
        QLOG_WARN(kTarget, "Failed to parse RSA JWK",
                  {{"kid", kid}, {"error", JwksFetchError::parse(der.error()).to_string()}});
        return std::nullopt;
    }
    QLOG_DEBUG(kTarget, "RSA JWK converted to DER",
               {{"n_len", std::to_string(n->size())},
                {"e_len", std::to_string(e->size())},
                {"der_len", std::to_string(der->size())}});
    return JwksKey{kid, std::move(alg), std::move(*der)};
}

// Bytes per coordinate, the field size rounded up: 521 bits need 66 bytes. Zero means an
// unsupported curve and has to be tested before any length comparison.
std::size_t coordinate_length(std::string_view curve) {
    if (curve == "P-256") return 32;
    if (curve == "P-384") return 48;
    if (curve == "P-521") return 66;
    return 0;
}

std::optional<JwksKey> ec_key(const JwkEntry& entry, std::string alg, const std::string& kid) {
    if (!entry.crv || !entry.x || !entry.y) return std::nullopt;
    const auto refuse = [&](const JwksFetchError& error) {
        QLOG_WARN(kTarget, "Failed to parse EC JWK", {{"kid", kid}, {"error", error.to_string()}});
        return std::nullopt;
    };
    auto x = encoding::base64url_decode(*entry.x);
    if (!x) return refuse(JwksFetchError::parse("base64 decode error: " + x.error().to_string()));
    auto y = encoding::base64url_decode(*entry.y);
    if (!y) return refuse(JwksFetchError::parse("base64 decode error: " + y.error().to_string()));
    const std::size_t len = coordinate_length(*entry.crv);
    if (len == 0) return refuse(JwksFetchError{JwksFetchError::Kind::UnsupportedCurve, *entry.crv});
    // The point has no separators, so both coordinates need the full width; one sent without its
    // leading zero bytes is refused, not padded.
    if (x->size() != len || y->size() != len)
        return refuse(JwksFetchError::parse(fmt::format("Invalid EC key length for curve {}", *entry.crv)));
    // 04 marks an uncompressed point, followed by x and then y: 1 + 32 + 32 = 65 bytes for P-256.
    Bytes point{0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    return JwksKey{kid, std::move(alg), std::move(point)};
}

// A given "alg" is taken as it stands. Otherwise the curve decides for EC, with ES256 as the
// fallback; an unsupported curve gets it too, but ec_key then drops the entry. Reading kty is
// valid here because read_entry refuses entries without it.
std::string derived_alg(const JwkEntry& entry) {
    if (entry.alg) return *entry.alg;
    if (*entry.kty == "EC") {
        if (entry.crv == "P-384") return "ES384";
        if (entry.crv == "P-521") return "ES512";
        return "ES256";
    }
    return "RS256";
}

}  // namespace

// Builds a SEQUENCE of the two integers, the PKCS#1 RSAPublicKey form, without an algorithm
// identifier around it. A 2048-bit modulus takes 4 + 257 = 261 bytes and the exponent 65537 takes
// 5, so the content is 266 bytes and the result starts with 30 82 01 0A.
std::expected<Bytes, std::string> rsa_public_key_der(std::span<const std::uint8_t> modulus,
                                                     std::span<const std::uint8_t> exponent) {
    if (modulus.empty() || exponent.empty()) return std::unexpected("empty RSA modulus or exponent");
    auto n = der_integer(modulus);
    auto e = der_integer(exponent);
    // The sum counts the headers of both integers, since the outer length has to cover them too.
    if (!n || !e || n->size() + e->size() > kMaxDerContent) return std::unexpected("RSA key too large");
    Bytes out{0x30};
    append_der_length(out, n->size() + e->size());
    out.insert(out.end(), n->begin(), n->end());
    out.insert(out.end(), e->begin(), e->end());
    return out;
}

// Succeeds with an empty list when no entry is usable; only an unreadable document is an error.
// Keys keep the document's order, and repeated key ids are not merged.
std::expected<std::vector<JwksKey>, JwksFetchError> parse_jwks(std::string_view body) {
    auto entries = read_document(body);
    if (!entries) return std::unexpected(JwksFetchError::parse(entries.error().to_string()));

    std::vector<JwksKey> keys;
    for (const JwkEntry& entry : *entries) {
        // An absent "use" compares unequal to "enc", so such keys are kept.
        if (entry.use == "enc") continue;
        std::string alg = derived_alg(entry);
        // A key without an id is kept under the empty string.
        const std::string kid = entry.kid.value_or("");
        std::optional<JwksKey> key;
        if (*entry.kty == "RSA") {
            key = rsa_key(entry, std::move(alg), kid);
        } else if (*entry.kty == "EC") {
            key = ec_key(entry, std::move(alg), kid);
        } else {
            QLOG_DEBUG(kTarget, "Unsupported key type in JWKS", {{"kty", *entry.kty}});
        }
        if (key) keys.push_back(std::move(*key));
    }
    return keys;
}

}  // namespace quenlo::broker::auth_mechanisms::jwks
