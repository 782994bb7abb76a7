#pragma once
// JSON readers of the authentication section: AuthConfig with AuthMethod and
// RateLimitConfig. Every key has a default, so {} and [] give the default
// settings; neither record accepts null.

#include "broker/config/auth_config.hpp"
#include "json/record.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

const qj::RecordSpec<AuthConfig>& auth_config_spec();
const qj::RecordSpec<RateLimitConfig>& rate_limit_config_spec();

qj::ReadResult<AuthConfig> read_auth_config_json(qj::JsonTextReader& r);
qj::ReadResult<AuthConfig> read_auth_config_json_value(qj::Value&& v);
qj::ReadResult<AuthMethod> read_auth_method_json(qj::JsonTextReader& r);
qj::ReadResult<AuthMethod> read_auth_method_json_value(qj::Value&& v);
qj::ReadResult<RateLimitConfig> read_rate_limit_config_json(qj::JsonTextReader& r);
qj::ReadResult<RateLimitConfig> read_rate_limit_config_json_value(qj::Value&& v);

}  // namespace quenlo::broker::config::json_reader
