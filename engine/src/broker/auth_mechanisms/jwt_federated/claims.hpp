#pragma once
// What the federated provider reads from verified claims: values by dotted
// path, roles by the issuer's rule, and the broker user id.
//
// Paths start among the non-standard members (`extra`), so "sub", "iss",
// "aud", "exp", "nbf", "email", "roles" and "groups" are never reached by a
// path; each later piece names a member of an object. Arrays are not indexed.
//
//   lookup_claim_path(c, "realm_access.roles")   the array inside that object
//   get_claim_string(c, "email")                 the email claim
//   get_claim_list(c, "groups")                  the groups claim
//
// Roles by auth mode (a set; duplicates collapse):
//   IdentityOnly  none, not even the default roles
//   ClaimBinding  default roles, plus each mapping whose pattern matches the
//                 claim's text, or one element of its list of texts; a mapping
//                 with pattern Any applies even when the claim is missing
//   TrustedRoles  the texts of the trusted claims ("roles", "groups" and
//                 "realm_access.roles" when none are configured), plus the
//                 default roles
//
// User id: prefix ":" sub, the prefix being `issuer_prefix` or the host part
// of the issuer ("https://idp.example/realms/x" -> "idp.example").
//
// Std-only.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker/auth_mechanisms/jwt/token.hpp"
#include "broker/config/jwt_config.hpp"

namespace quenlo::broker::auth_mechanisms::jwt_federated {

using jwt::JwtClaims;
using RoleSet = std::set<std::string, std::less<>>;

const json::Value* lookup_claim_path(const JwtClaims& claims, std::string_view path);
std::optional<std::string> get_claim_string(const JwtClaims& claims, std::string_view name);
std::optional<std::vector<std::string>> get_claim_list(const JwtClaims& claims, std::string_view name);

RoleSet compute_roles(const config::JwtIssuerConfig& issuer, const JwtClaims& claims);

std::string derive_issuer_prefix(std::string_view issuer);

// The refusal text of a subject that cannot become part of a user id
// ("missing sub claim", "empty sub claim", "sub claim too long",
// "sub claim contains invalid character ':'", "sub claim contains control
// characters"), or none for a usable one.
std::optional<std::string> subject_problem(const std::optional<std::string>& sub);

}  // namespace quenlo::broker::auth_mechanisms::jwt_federated
