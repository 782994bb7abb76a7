#pragma once
// JSON readers of a token issuer's key source and role mappings: JwtAlgorithm,
// JwtKeySource (the variants StaticFile and Jwks, both with named fields), the
// list of JwtRoleMapping and its ClaimPattern. A Regex pattern is compiled while
// it is read, so a pattern that does not compile fails the configuration read with
// the compiler's message.
//
//   {"StaticFile": {"algorithm": "RS256", "path": "k.pem"}}
//   {"Jwks": ["https://idp/jwks", "fallback.pem"]}       (array form: text path only)
//   {"claim_path": "email", "pattern": {"EndsWith": "@corp"}, "assign_roles": ["staff"]}

#include <vector>

#include "broker/config/jwt_config.hpp"
#include "json/enumeration.hpp"
#include "json/record.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

const qj::EnumSpec<JwtKeySource>& jwt_key_source_spec();
const qj::RecordSpec<JwtRoleMapping>& jwt_role_mapping_spec();

qj::ReadResult<JwtAlgorithm> read_jwt_algorithm_json(qj::JsonTextReader& r);
qj::ReadResult<JwtAlgorithm> read_jwt_algorithm_json_value(qj::Value&& v);
qj::ReadResult<JwtKeySource> read_jwt_key_source_json(qj::JsonTextReader& r);
qj::ReadResult<JwtKeySource> read_jwt_key_source_json_value(qj::Value&& v);
qj::ReadResult<std::vector<JwtRoleMapping>> read_jwt_role_mapping_list_json(qj::JsonTextReader& r);
qj::ReadResult<std::vector<JwtRoleMapping>> read_jwt_role_mapping_list_json_value(qj::Value&& v);
qj::ReadResult<ClaimPattern> read_claim_pattern_json(qj::JsonTextReader& r);
qj::ReadResult<ClaimPattern> read_claim_pattern_json_value(qj::Value&& v);

// ClaimPattern as a value kind: the enumeration, then the compilation of a Regex.
struct ClaimPatternReader {
    using value_type = ClaimPattern;
    qj::ReadResult<ClaimPattern> read(qj::JsonTextReader& r) const;
    qj::ReadResult<ClaimPattern> read(qj::Value&& v) const;
    toml::ReadResult<ClaimPattern> read(const toml::Value& v) const;
};

}  // namespace quenlo::broker::config::json_reader
