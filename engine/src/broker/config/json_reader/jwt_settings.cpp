/*
 * Reads the two optional token authentication sections, JwtConfig and FederatedJwtConfig, from
 * JSON text or from a parsed value. Each section has one record spec, which its pair of readers
 * wraps in an optional kind, so null gives an empty optional instead of a config. The federated
 * spec nests the issuer spec, so a change to the issuer fields also changes what this section
 * accepts.
 */
#include "broker/config/json_reader/jwt_settings.hpp"

#include "broker/config/json_reader/jwt_issuers.hpp"
#include "broker/config/json_reader/value_kinds.hpp"

namespace quenlo::broker::config::json_reader {

namespace kind = qj::kind;
using qj::field;

const qj::RecordSpec<JwtConfig>& jwt_config_spec() {
    // Built on the first call and then shared, so the returned reference stays usable after the
    // call. Only `issuer` and `audience` may be left out, and they then become empty;
    // `clock_skew_secs` has no fallback here.
    static const qj::RecordSpec<JwtConfig> spec(
        "JwtConfig", {
                         field("algorithm", &JwtConfig::algorithm, unit_enum<JwtAlgorithm>()),
                         field("secret_or_key_file", &JwtConfig::secret_or_key_file, kind::path),
                         field("issuer", &JwtConfig::issuer, kind::optional(kind::string), qj::none_if_missing),
                         field("audience", &JwtConfig::audience, kind::optional(kind::string), qj::none_if_missing),
                         field("clock_skew_secs", &JwtConfig::clock_skew_secs, kind::u64),
                     });
    return spec;
}

const qj::RecordSpec<FederatedJwtConfig>& federated_jwt_config_spec() {
    // Here a missing `clock_skew_secs` becomes 60: an object holding just `issuers` yields 60,
    // while an explicit 5 stays 5.
    static const qj::RecordSpec<FederatedJwtConfig> spec(
        "FederatedJwtConfig",
        {
            field("issuers", &FederatedJwtConfig::issuers, kind::list(kind::record(jwt_issuer_config_spec()))),
            field("clock_skew_secs", &FederatedJwtConfig::clock_skew_secs, kind::u64, qj::or_value(60)),
        });
    return spec;
}

qj::ReadResult<std::optional<JwtConfig>> read_jwt_config_json(qj::JsonTextReader& r) {
    return kind::optional(kind::record(jwt_config_spec())).read(r);
}
qj::ReadResult<std::optional<JwtConfig>> read_jwt_config_json_value(qj::Value&& v) {
    return kind::optional(kind::record(jwt_config_spec())).read(std::move(v));
}

qj::ReadResult<std::optional<FederatedJwtConfig>> read_federated_jwt_config_json(qj::JsonTextReader& r) {
    return kind::optional(kind::record(federated_jwt_config_spec())).read(r);
}
qj::ReadResult<std::optional<FederatedJwtConfig>> read_federated_jwt_config_json_value(qj::Value&& v) {
    return kind::optional(kind::record(federated_jwt_config_spec())).read(std::move(v));
}

}  // namespace quenlo::broker::config::json_reader
