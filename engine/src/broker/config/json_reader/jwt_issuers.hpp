#pragma once
// JSON reader of the trusted token issuers of federated token authentication: the
// list of JwtIssuerConfig with the enumerations JwtAuthMode and RoleMergeMode.
// `name`, `issuer` and `key_source` are required; in the array form `audience`
// (the fourth value) must be present too, null allowed.

#include <vector>

#include "broker/config/jwt_config.hpp"
#include "json/record.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

const qj::RecordSpec<JwtIssuerConfig>& jwt_issuer_config_spec();

qj::ReadResult<std::vector<JwtIssuerConfig>> read_jwt_issuer_config_list_json(qj::JsonTextReader& r);
qj::ReadResult<std::vector<JwtIssuerConfig>> read_jwt_issuer_config_list_json_value(qj::Value&& v);
qj::ReadResult<JwtAuthMode> read_jwt_auth_mode_json(qj::JsonTextReader& r);
qj::ReadResult<JwtAuthMode> read_jwt_auth_mode_json_value(qj::Value&& v);
qj::ReadResult<RoleMergeMode> read_role_merge_mode_json(qj::JsonTextReader& r);
qj::ReadResult<RoleMergeMode> read_role_merge_mode_json_value(qj::Value&& v);

}  // namespace quenlo::broker::config::json_reader
