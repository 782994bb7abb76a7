#pragma once
// JSON readers of the two token-authentication settings of AuthConfig, both
// optional (null or a missing key is none): JwtConfig (algorithm,
// secret_or_key_file and clock_skew_secs required; issuer and audience must be
// present in the array form) and FederatedJwtConfig (issuers required,
// clock_skew_secs 60 when missing).

#include <optional>

#include "broker/config/jwt_config.hpp"
#include "json/record.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

const qj::RecordSpec<JwtConfig>& jwt_config_spec();
const qj::RecordSpec<FederatedJwtConfig>& federated_jwt_config_spec();

qj::ReadResult<std::optional<JwtConfig>> read_jwt_config_json(qj::JsonTextReader& r);
qj::ReadResult<std::optional<JwtConfig>> read_jwt_config_json_value(qj::Value&& v);
qj::ReadResult<std::optional<FederatedJwtConfig>> read_federated_jwt_config_json(qj::JsonTextReader& r);
qj::ReadResult<std::optional<FederatedJwtConfig>> read_federated_jwt_config_json_value(qj::Value&& v);

}  // namespace quenlo::broker::config::json_reader
