#pragma once
// The compact JSON form of a `BrokerConfig`: one line, no blanks, every member
// of every record in declaration order, so that two records that differ in any
// file field give different texts and equal records the same text. The
// configuration watcher hashes it (`content_hash`) to tell a real change of a
// re-read file from a touched one.
//
// Values: durations as duration text ("1h"), socket addresses as text
// ("[::]:1883"), enumerations by name ("per_topic"), absent optionals as null,
// ClaimPattern as {"Equals":"admin"} or "Any", JwtKeySource as
// {"StaticFile":{...}} or {"Jwks":{...}}, auth_data as a list of byte values.
// Left out when absent/empty/false: in BridgeConfig tls_server_name, ca_file,
// client_cert_file, client_key_file, insecure, the quic_* members,
// alpn_protocols, max_reconnect_attempts, fallback_protocols (empty) and
// fallback_tcp (false); in TopicMapping local_prefix and remote_prefix.
// `BrokerConfig::extension` is never written.
//
// The default record gives
//   {"bind_addresses":["0.0.0.0:1883","[::]:1883"],"max_clients":10000,...,"load_balancer":null}

#include <cstdint>
#include <expected>
#include <string>

#include "broker/config/broker_config.hpp"

namespace quenlo::broker::config {

// Appends the text to `out`. The only failure is a path (file-system path
// member of any record) that is not valid UTF-8: "path contains invalid UTF-8
// characters"; `out` then holds what was written up to that path.
std::expected<void, std::string> write_broker_config_json(const BrokerConfig& config, std::string& out);

// SipHash-1-3 (zero keys) of the compact text's bytes followed by 0xFF; when
// the text cannot be written, the hash of the empty text.
std::uint64_t content_hash(const BrokerConfig& config);

}  // namespace quenlo::broker::config
