/*
 * Describes each JSON shape as a spec object and runs it against either a JsonTextReader or an
 * already parsed Value. A spec is a function-local static, built on first use and handed out by
 * reference, so later calls share it. Key sources pick a variant first and then read that
 * variant's fields, while role mappings are lists of records. A claim pattern takes two stages:
 * the enumeration yields the raw kind and text, then compile turns a Regex into a working matcher.
 * The read functions at the end only choose the spec and the input path.
 */
#include "broker/config/json_reader/jwt_sources.hpp"

#include "broker/config/json_reader/value_kinds.hpp"
#include "broker/config/variant_names.hpp"

namespace quenlo::broker::config::json_reader {

namespace kind = qj::kind;
using qj::field;

namespace {

// Neither field has a fallback argument, so a StaticFile body must give both the algorithm and the
// path.
const qj::RecordSpec<JwtStaticFileKeySource>& static_file_spec() {
    static const qj::RecordSpec<JwtStaticFileKeySource> spec = qj::RecordSpec<JwtStaticFileKeySource>::struct_variant(
        "JwtKeySource", "StaticFile",
        {
            field("algorithm", &JwtStaticFileKeySource::algorithm, unit_enum<JwtAlgorithm>()),
            field("path", &JwtStaticFileKeySource::path, kind::path),
        });
    return spec;
}

// Only the two durations have fallbacks: a body with just uri and fallback_key_file gets 3600 and
// 86400 seconds. Both come last, which lets an array body stop after two elements.
const qj::RecordSpec<JwtJwksKeySource>& jwks_spec() {
    static const qj::RecordSpec<JwtJwksKeySource> spec = qj::RecordSpec<JwtJwksKeySource>::struct_variant(
        "JwtKeySource", "Jwks",
        {
            field("uri", &JwtJwksKeySource::uri, kind::string),
            field("fallback_key_file", &JwtJwksKeySource::fallback_key_file, kind::path),
            field("refresh_interval_secs", &JwtJwksKeySource::refresh_interval_secs, kind::u64, qj::or_value(3600)),
            field("cache_ttl_secs", &JwtJwksKeySource::cache_ttl_secs, kind::u64, qj::or_value(86400)),
        });
    return spec;
}

// The pattern as written, before a Regex text is compiled.
const qj::EnumSpec<ClaimPattern>& raw_claim_pattern_spec() {
    static const qj::EnumSpec<ClaimPattern> spec = [] {
        std::vector<qj::Variant<ClaimPattern>> variants;
        for (auto k : {ClaimPatternKind::Equals, ClaimPatternKind::Contains, ClaimPatternKind::EndsWith,
                       ClaimPatternKind::StartsWith, ClaimPatternKind::Regex}) {
            // The lambda captures k by value because it runs during later reads, long after the
            // loop variable is gone. The empty third member means no compiled expression yet.
            variants.push_back(qj::newtype_variant<ClaimPattern>(
                variant_name(k), kind::string, [k](std::string text) { return ClaimPattern{k, std::move(text), {}}; }));
        }
        // Any carries no text, so it is a unit variant, written "Any" or {"Any": null}. A default
        // ClaimPattern already has this kind.
        variants.push_back(qj::unit_variant(variant_name(ClaimPatternKind::Any), ClaimPattern{}));
        return qj::EnumSpec<ClaimPattern>(std::move(variants));
    }();
    return spec;
}

// Only Regex goes through make, whose error text becomes the read failure. {"Equals": "("}
// therefore passes unchanged, although "(" alone is no valid expression.
std::expected<ClaimPattern, std::string> compile(ClaimPattern raw) {
    if (raw.kind != ClaimPatternKind::Regex) return raw;
    return ClaimPattern::make(raw.kind, std::move(raw.text));
}

}  // namespace

qj::ReadResult<ClaimPattern> ClaimPatternReader::read(qj::JsonTextReader& r) const {
    return kind::then(kind::enumeration(raw_claim_pattern_spec()), compile).read(r);
}

qj::ReadResult<ClaimPattern> ClaimPatternReader::read(qj::Value&& v) const {
    return kind::then(kind::enumeration(raw_claim_pattern_spec()), compile).read(std::move(v));
}

// Runs the same chain as the two JSON overloads, so a pattern that fails to compile is rejected in
// TOML as well.
toml::ReadResult<ClaimPattern> ClaimPatternReader::read(const toml::Value& v) const {
    return kind::then(kind::enumeration(raw_claim_pattern_spec()), compile).read(v);
}

// Each lambda moves the concrete struct into the common JwtKeySource, so callers get one type
// whichever variant was written.
const qj::EnumSpec<JwtKeySource>& jwt_key_source_spec() {
    static const qj::EnumSpec<JwtKeySource> spec({
        qj::struct_variant<JwtKeySource>("StaticFile", static_file_spec(),
                                         [](JwtStaticFileKeySource s) { return JwtKeySource{std::move(s)}; }),
        qj::struct_variant<JwtKeySource>("Jwks", jwks_spec(),
                                         [](JwtJwksKeySource s) { return JwtKeySource{std::move(s)}; }),
    });
    return spec;
}

// Field order is also the array order: ["email", {"EndsWith": "@corp"}, ["staff"]]. Reordering the
// fields would change how such arrays are read.
const qj::RecordSpec<JwtRoleMapping>& jwt_role_mapping_spec() {
    static const qj::RecordSpec<JwtRoleMapping> spec(
        "JwtRoleMapping", {
                              field("claim_path", &JwtRoleMapping::claim_path, kind::string),
                              field("pattern", &JwtRoleMapping::pattern, ClaimPatternReader{}),
                              field("assign_roles", &JwtRoleMapping::assign_roles, kind::list(kind::string)),
                          });
    return spec;
}

qj::ReadResult<JwtAlgorithm> read_jwt_algorithm_json(qj::JsonTextReader& r) {
    return unit_enum_spec<JwtAlgorithm>().read(r);
}
qj::ReadResult<JwtAlgorithm> read_jwt_algorithm_json_value(qj::Value&& v) {
    return unit_enum_spec<JwtAlgorithm>().read(std::move(v));
}

qj::ReadResult<JwtKeySource> read_jwt_key_source_json(qj::JsonTextReader& r) { return jwt_key_source_spec().read(r); }
qj::ReadResult<JwtKeySource> read_jwt_key_source_json_value(qj::Value&& v) {
    return jwt_key_source_spec().read(std::move(v));
}

qj::ReadResult<std::vector<JwtRoleMapping>> read_jwt_role_mapping_list_json(qj::JsonTextReader& r) {
    return kind::list(kind::record(jwt_role_mapping_spec())).read(r);
}
qj::ReadResult<std::vector<JwtRoleMapping>> read_jwt_role_mapping_list_json_value(qj::Value&& v) {
    return kind::list(kind::record(jwt_role_mapping_spec())).read(std::move(v));
}

qj::ReadResult<ClaimPattern> read_claim_pattern_json(qj::JsonTextReader& r) { return ClaimPatternReader{}.read(r); }
qj::ReadResult<ClaimPattern> read_claim_pattern_json_value(qj::Value&& v) {
    return ClaimPatternReader{}.read(std::move(v));
}

}  // namespace quenlo::broker::config::json_reader
