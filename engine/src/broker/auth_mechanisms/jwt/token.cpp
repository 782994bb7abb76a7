/*
 * Takes a compact token apart and reads its JSON strictly. split_token yields the decoded segments
 * and the signed text, read_jwt_header and read_jwt_claims turn the first two segments into
 * structs, and check_time_claims judges exp and nbf against a given time. Both readers share one
 * object walker that hands each value to a callback, which has to consume it fully for the walk to
 * continue. Faults come back as values: a JwtError where the cause matters, otherwise an empty
 * optional.
 */
#include "broker/auth_mechanisms/jwt/token.hpp"

#include <limits>

#include "broker/config/utf8.hpp"
#include "encoding/base64.hpp"
#include "json/text_reader.hpp"

namespace quenlo::broker::auth_mechanisms::jwt {
namespace {

// Copies nothing, so the bytes must outlive the view and whatever reader works on it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Walks one JSON object that must make up the whole text; `member` is called
// with the reader standing at each member's value and must consume it.
// Returns false on any fault, the callback's included.
template <class OnMember>
bool read_whole_object(std::string_view text, OnMember&& member) {
    json::JsonTextReader r(text);
    if (r.peek_after_whitespace() != '{') return false;
    if (!r.enter_nested()) return false;
    r.advance();
    bool first = true;
    for (;;) {
        // Three outcomes: an error, no key because the object has ended, or a key whose value
        // comes next.
        auto key = r.next_key(first);
        if (!key) return false;
        if (!*key) break;
        if (!r.read_colon()) return false;
        if (!member(**key, r)) return false;
    }
    if (!r.end_object()) return false;
    r.leave_nested();
    // Anything other than the end of the text after the closing brace fails the read, so two
    // objects in a row are not accepted.
    return r.end_of_text().has_value();
}

// Consumes only the n; a caller that gets true must read the remaining "ull" itself.
bool is_null_next(json::JsonTextReader& r) {
    if (r.peek_after_whitespace() != 'n') return false;
    r.advance();
    return true;
}

// A named member: seen at most once; null counts as absent.
bool read_text_member(json::JsonTextReader& r, bool& seen, std::optional<std::string>& out) {
    if (seen) return false;
    // Set before the value is read, since a null leaves out empty. Testing out instead would let
    // {"sub":null,"sub":"x"} pass as a single member.
    seen = true;
    if (is_null_next(r)) return r.read_literal_rest("ull").has_value();
    if (r.peek_after_whitespace() != '"') return false;
    auto s = r.read_string();
    if (!s) return false;
    out = std::move(*s);
    return true;
}

bool read_u64_member(json::JsonTextReader& r, bool& seen, std::optional<std::uint64_t>& out) {
    if (seen) return false;
    seen = true;
    if (is_null_next(r)) return r.read_literal_rest("ull").has_value();
    const auto c = r.peek_after_whitespace();
    if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return false;
    auto n = r.read_number();
    // Just numbers read as unsigned integers count: 1700000600.0 is refused although its value is
    // whole.
    if (!n || n->kind != json::Number::Kind::Unsigned) return false;
    out = n->unsigned_value;
    return true;
}

bool read_list_member(json::JsonTextReader& r, bool& seen, std::optional<std::vector<std::string>>& out) {
    if (seen) return false;
    seen = true;
    if (is_null_next(r)) return r.read_literal_rest("ull").has_value();
    if (r.peek_after_whitespace() != '[') return false;
    if (!r.enter_nested()) return false;
    r.advance();
    std::vector<std::string> items;
    bool first = true;
    for (;;) {
        auto more = r.next_element(first);
        if (!more) return false;
        if (!*more) break;
        if (r.peek_after_whitespace() != '"') return false;
        auto s = r.read_string();
        if (!s) return false;
        items.push_back(std::move(*s));
    }
    if (!r.end_array()) return false;
    r.leave_nested();
    // Assigned only once the array has closed, so a fault halfway leaves out as it was.
    out = std::move(items);
    return true;
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Compares before adding, as the sum itself could wrap. With a = max - 5 and b = 30, a exceeds
    // max - 30 and the result is max.
    return a > max - b ? max : a + b;
}

std::expected<Bytes, JwtError> decode_jwt_segment(std::string_view segment) {
    auto decoded = encoding::base64url_decode(segment);
    if (!decoded) return std::unexpected(JwtError::invalid_format("invalid base64"));
    return std::move(*decoded);
}

std::expected<TokenParts, JwtError> split_token(std::span<const std::uint8_t> data) {
    const std::string_view text = as_text(data);
    if (!config::is_valid_utf8(text)) return std::unexpected(JwtError::invalid_format("not UTF-8"));
    const std::size_t first = text.find('.');
    // With no first dot the search is skipped and second stays npos, which the next test refuses.
    // The search for a third dot rejects longer tokens.
    const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
        return std::unexpected(JwtError::invalid_format("expected 3 parts"));

    TokenParts parts;
    // For "ab.cd.ef" the dots are at 2 and 5, giving "ab", "cd" and "ef"; the signing input below
    // is then "ab.cd".
    const std::string_view segments[] = {text.substr(0, first), text.substr(first + 1, second - first - 1),
                                         text.substr(second + 1)};
    Bytes* targets[] = {&parts.header, &parts.payload, &parts.signature};
    for (int i = 0; i < 3; ++i) {
        auto bytes = decode_jwt_segment(segments[i]);
        if (!bytes) return std::unexpected(bytes.error());
        *targets[i] = std::move(*bytes);
    }
    // Taken from the received text, not encoded again, because the signature covers exactly these
    // characters.
    parts.signing_input = std::string(text.substr(0, second));
    return parts;
}

std::optional<JwtHeader> read_jwt_header(std::span<const std::uint8_t> bytes) {
    std::optional<std::string> alg, kid;
    bool seen_alg = false, seen_kid = false;
    const bool ok = read_whole_object(as_text(bytes), [&](const std::string& key, json::JsonTextReader& r) {
        if (key == "alg") return read_text_member(r, seen_alg, alg);
        if (key == "kid") return read_text_member(r, seen_kid, kid);
        return r.skip_value().has_value();
    });
    // A null alg reads as absent and so fails here, whereas kid may be missing.
    if (!ok || !alg) return std::nullopt;
    return JwtHeader{std::move(*alg), std::move(kid)};
}

std::optional<JwtClaims> read_jwt_claims(std::span<const std::uint8_t> bytes) {
    JwtClaims c;
    // One flag for each named claim, so that a repeated one fails the whole payload.
    bool seen[8] = {};
    const bool ok = read_whole_object(as_text(bytes), [&](const std::string& key, json::JsonTextReader& r) {
        if (key == "sub") return read_text_member(r, seen[0], c.sub);
        if (key == "iss") return read_text_member(r, seen[1], c.iss);
        if (key == "aud") return read_text_member(r, seen[2], c.aud);
        if (key == "exp") return read_u64_member(r, seen[3], c.exp);
        if (key == "nbf") return read_u64_member(r, seen[4], c.nbf);
        if (key == "email") return read_text_member(r, seen[5], c.email);
        if (key == "roles") return read_list_member(r, seen[6], c.roles);
        if (key == "groups") return read_list_member(r, seen[7], c.groups);
        auto value = r.read_value();
        if (!value) return false;
        // Unnamed claims are not held to that rule: a repeated key overwrites the earlier value.
        c.extra.insert_or_assign(key, std::move(*value));
        return true;
    });
    if (!ok) return std::nullopt;
    return c;
}

std::expected<void, JwtError> check_time_claims(const JwtClaims& claims, std::uint64_t now, std::uint64_t skew) {
    if (!claims.exp) return std::unexpected(JwtError::missing_claim("exp"));
    // The skew is added to exp, not taken from now, so nothing can drop below zero. With exp 100
    // and skew 30, 130 still passes and 131 is expired.
    if (now > saturating_add(*claims.exp, skew)) return std::unexpected(JwtError{JwtError::Kind::TokenExpired, {}});
    if (claims.nbf && *claims.nbf > saturating_add(now, skew))
        return std::unexpected(JwtError{JwtError::Kind::TokenNotYetValid, {}});
    return {};
}

}  // namespace quenlo::broker::auth_mechanisms::jwt
