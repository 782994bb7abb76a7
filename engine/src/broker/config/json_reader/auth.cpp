/*
 * Turns the authentication section of the JSON configuration into C++ records, either from raw
 * text or from a value that is already parsed. Tables pair JSON keys with struct members and value
 * kinds, and the table of AuthConfig embeds those of the rate limit and the token settings, so one
 * read descends through the nested records. The tables here are local statics, built on first use,
 * so an embedded one is ready by the time the outer one needs it.
 */
#include "broker/config/json_reader/auth.hpp"

#include "broker/config/json_reader/jwt_settings.hpp"
#include "broker/config/json_reader/value_kinds.hpp"

namespace quenlo::broker::config::json_reader {

namespace kind = qj::kind;
using qj::field;

// Both records start from their C++ defaults, which are the JSON defaults too.
const qj::RecordSpec<RateLimitConfig>& rate_limit_config_spec() {
    // The list order is also the order of the array form, so moving a line changes what an array
    // means: in [true,5] the 5 is max_attempts.
    static const qj::RecordSpec<RateLimitConfig> spec(
        "RateLimitConfig", {
                               field("enabled", &RateLimitConfig::enabled, kind::boolean, qj::keep_initial),
                               field("max_attempts", &RateLimitConfig::max_attempts, kind::u32, qj::keep_initial),
                               field("window_secs", &RateLimitConfig::window_secs, kind::u64, qj::keep_initial),
                               field("lockout_secs", &RateLimitConfig::lockout_secs, kind::u64, qj::keep_initial),
                           });
    return spec;
}

const qj::RecordSpec<AuthConfig>& auth_config_spec() {
    using A = AuthConfig;
    // Fields of an optional kind accept null; the others refuse it, so a null rate_limit is an
    // error although leaving the key out is fine. auth_data is a list of numbers from 0 to 255:
    // "abc" and [256] both fail.
    static const qj::RecordSpec<A> spec(
        "AuthConfig",
        {
            field("allow_anonymous", &A::allow_anonymous, kind::boolean, qj::keep_initial),
            field("password_file", &A::password_file, kind::optional(kind::path), qj::keep_initial),
            field("acl_file", &A::acl_file, kind::optional(kind::path), qj::keep_initial),
            field("auth_method", &A::auth_method, unit_enum<AuthMethod>(), qj::keep_initial),
            field("auth_data", &A::auth_data, kind::optional(kind::list(kind::u8)), qj::keep_initial),
            field("scram_file", &A::scram_file, kind::optional(kind::path), qj::keep_initial),
            field("jwt_config", &A::jwt_config, kind::optional(kind::record(jwt_config_spec())), qj::keep_initial),
            field("federated_jwt_config", &A::federated_jwt_config,
                  kind::optional(kind::record(federated_jwt_config_spec())), qj::keep_initial),
            field("rate_limit", &A::rate_limit, kind::record(rate_limit_config_spec()), qj::keep_initial),
        });
    return spec;
}

// Reads one value and does not look at what follows it; a caller that wants the whole text checked
// has to ask the reader for its end afterwards.
qj::ReadResult<AuthConfig> read_auth_config_json(qj::JsonTextReader& r) { return auth_config_spec().read(r); }
qj::ReadResult<AuthConfig> read_auth_config_json_value(qj::Value&& v) { return auth_config_spec().read(std::move(v)); }

qj::ReadResult<AuthMethod> read_auth_method_json(qj::JsonTextReader& r) { return unit_enum_spec<AuthMethod>().read(r); }
qj::ReadResult<AuthMethod> read_auth_method_json_value(qj::Value&& v) {
    return unit_enum_spec<AuthMethod>().read(std::move(v));
}

qj::ReadResult<RateLimitConfig> read_rate_limit_config_json(qj::JsonTextReader& r) {
    return rate_limit_config_spec().read(r);
}
qj::ReadResult<RateLimitConfig> read_rate_limit_config_json_value(qj::Value&& v) {
    return rate_limit_config_spec().read(std::move(v));
}

}  // namespace quenlo::broker::config::json_reader
