/*
 * Describes one trusted token issuer as a table of JSON fields and reads issuer lists and two
 * enumerations through it. The record spec ties each JSON name to a member, a value kind and a
 * rule for absence; the list readers wrap that spec in a list kind, while the enumeration readers
 * go straight to their unit enum specs. Each reader comes in two forms, one pulling from a text
 * reader and one consuming an already parsed value, and both share the same spec, so they accept
 * the same fields.
 */
#include "broker/config/json_reader/jwt_issuers.hpp"

#include "broker/config/json_reader/jwt_sources.hpp"
#include "broker/config/json_reader/value_kinds.hpp"

namespace quenlo::broker::config::json_reader {

namespace kind = qj::kind;
using qj::field;

const qj::RecordSpec<JwtIssuerConfig>& jwt_issuer_config_spec() {
    using I = JwtIssuerConfig;
    // Field order is part of the format, because the array form matches values by position:
    // `audience` must stay fourth. Fields without a third argument are required. With
    // `keep_initial`, a missing field leaves the member at the default JwtIssuerConfig gives it,
    // so changing a default there changes what a short configuration means.
    static const qj::RecordSpec<I> spec(
        "JwtIssuerConfig",
        {
            field("name", &I::name, kind::string),
            field("issuer", &I::issuer, kind::string),
            field("key_source", &I::key_source, kind::enumeration(jwt_key_source_spec())),
            field("audience", &I::audience, kind::optional(kind::string), qj::none_if_missing),
            field("clock_skew_secs", &I::clock_skew_secs, kind::u64, qj::keep_initial),
            field("auth_mode", &I::auth_mode, unit_enum<JwtAuthMode>(), qj::keep_initial),
            field("role_mappings", &I::role_mappings, kind::list(kind::record(jwt_role_mapping_spec())),
                  qj::keep_initial),
            field("default_roles", &I::default_roles, kind::list(kind::string), qj::keep_initial),
            field("trusted_role_claims", &I::trusted_role_claims, kind::list(kind::string), qj::keep_initial),
            field("session_scoped_roles", &I::session_scoped_roles, kind::boolean, qj::keep_initial),
            field("issuer_prefix", &I::issuer_prefix, kind::optional(kind::string), qj::keep_initial),
            field("enabled", &I::enabled, kind::boolean, qj::keep_initial),
            field("role_merge_mode", &I::role_merge_mode, unit_enum<RoleMergeMode>(), qj::keep_initial),
        });
    return spec;
}

qj::ReadResult<std::vector<JwtIssuerConfig>> read_jwt_issuer_config_list_json(qj::JsonTextReader& r) {
    return kind::list(kind::record(jwt_issuer_config_spec())).read(r);
}
// Takes the parsed value by rvalue and moves it into the read, so the caller should not use `v`
// afterwards.
qj::ReadResult<std::vector<JwtIssuerConfig>> read_jwt_issuer_config_list_json_value(qj::Value&& v) {
    return kind::list(kind::record(jwt_issuer_config_spec())).read(std::move(v));
}

qj::ReadResult<JwtAuthMode> read_jwt_auth_mode_json(qj::JsonTextReader& r) { return unit_enum_spec<JwtAuthMode>().read(r); }
qj::ReadResult<JwtAuthMode> read_jwt_auth_mode_json_value(qj::Value&& v) {
    return unit_enum_spec<JwtAuthMode>().read(std::move(v));
}

qj::ReadResult<RoleMergeMode> read_role_merge_mode_json(qj::JsonTextReader& r) {
    return unit_enum_spec<RoleMergeMode>().read(r);
}
qj::ReadResult<RoleMergeMode> read_role_merge_mode_json_value(qj::Value&& v) {
    return unit_enum_spec<RoleMergeMode>().read(std::move(v));
}

}  // namespace quenlo::broker::config::json_reader
