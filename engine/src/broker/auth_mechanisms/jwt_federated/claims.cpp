/*
 * Turns claims into the values, roles and issuer prefix that the federated provider works with.
 * compute_roles reads through get_claim_string and get_claim_list, which serve a few names from
 * typed fields and pass the others to lookup_claim_path. Absent and wrongly typed claims look the
 * same to callers: both give none. Nothing here checks a signature or a time, so the claims must
 * have been verified before roles are taken from them.
 */
#include "broker/auth_mechanisms/jwt_federated/claims.hpp"

#include <cstdint>

namespace quenlo::broker::auth_mechanisms::jwt_federated {
namespace {

// Counts bytes, not characters; 256 is still accepted.
constexpr std::size_t kMaxSubjectBytes = 256;

// U+0000..U+001F, U+007F and the C1 controls U+0080..U+009F (encoded C2 80..C2 9F).
bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // A byte in 80..9F counts only right after C2. Elsewhere it can belong to an ordinary
        // character, such as U+0100, encoded C4 80.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<std::uint8_t>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

// The pointer leads into `claims`, so it is valid only while that object lives unchanged. Null
// means that some piece of the path was not found.
const json::Value* lookup_claim_path(const JwtClaims& claims, std::string_view path) {
    const std::size_t dot = path.find('.');
    const std::string_view first = path.substr(0, dot);
    auto it = claims.extra.find(first);
    if (it == claims.extra.end()) return nullptr;
    const json::Value* value = &it->second;
    std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    // `dot` does not change in the loop; it only lets a path without a dot skip it. For
    // "realm_access.deep.x", `rest` is "deep.x" and then "x", and the break follows the last
    // piece.
    while (dot != std::string_view::npos) {
        const std::size_t next = rest.find('.');
        value = value->find(rest.substr(0, next));  // nullptr for a non-object too
        if (!value) return nullptr;
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    return value;
}

std::optional<std::string> get_claim_string(const JwtClaims& claims, std::string_view name) {
    // These names are answered first because the claims reader stores them in fields, where a path
    // lookup in `extra` would not find them.
    if (name == "email") return claims.email;
    if (name == "sub") return claims.sub;
    if (name == "iss") return claims.iss;
    const json::Value* v = lookup_claim_path(claims, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

std::optional<std::vector<std::string>> get_claim_list(const JwtClaims& claims, std::string_view name) {
    if (name == "roles") return claims.roles;
    if (name == "groups") return claims.groups;
    const json::Value* v = lookup_claim_path(claims, name);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const json::Value& element : v->as_array())
        if (element.is_string()) texts.push_back(element.as_string());
    // A list without any string counts as no list: [1,2] gives none and [1,"one"] gives {"one"}.
    // The `roles` and `groups` fields returned above can be present and empty.
    if (texts.empty()) return std::nullopt;
    return texts;
}

RoleSet compute_roles(const config::JwtIssuerConfig& issuer, const JwtClaims& claims) {
    RoleSet roles;
    switch (issuer.auth_mode) {
        case config::JwtAuthMode::IdentityOnly: break;
        case config::JwtAuthMode::ClaimBinding: {
            roles.insert(issuer.default_roles.begin(), issuer.default_roles.end());
            for (const config::JwtRoleMapping& mapping : issuer.role_mappings) {
                bool applies = false;
                // Text is tried before the list, and one matching element is enough. A number such
                // as 7 is neither, so it leaves `applies` false.
                if (auto text = get_claim_string(claims, mapping.claim_path)) {
                    applies = mapping.pattern.matches(*text);
                } else if (auto list = get_claim_list(claims, mapping.claim_path)) {
                    for (const auto& element : *list) applies = applies || mapping.pattern.matches(element);
                }
                // Comes after the lookups so that a mapping with pattern Any also applies when
                // they found nothing.
                if (!applies) applies = mapping.pattern.kind == config::ClaimPatternKind::Any;
                if (applies) roles.insert(mapping.assign_roles.begin(), mapping.assign_roles.end());
            }
            break;
        }
        case config::JwtAuthMode::TrustedRoles: {
            static const std::vector<std::string> kDefaultClaims{"roles", "groups", "realm_access.roles"};
            // Configured names replace the default three; they are not added to them.
            const auto& names = issuer.trusted_role_claims.empty() ? kDefaultClaims : issuer.trusted_role_claims;
            for (const std::string& name : names) {
                if (auto list = get_claim_list(claims, name)) roles.insert(list->begin(), list->end());
                else if (auto text = get_claim_string(claims, name)) roles.insert(*text);
            }
            roles.insert(issuer.default_roles.begin(), issuer.default_roles.end());
            break;
        }
    }
    return roles;
}

std::string derive_issuer_prefix(std::string_view issuer) {
    if (issuer.starts_with("https://")) issuer.remove_prefix(8);
    else if (issuer.starts_with("http://")) issuer.remove_prefix(7);
    return std::string(issuer.substr(0, issuer.find('/')));
}

std::optional<std::string> subject_problem(const std::optional<std::string>& sub) {
    if (!sub) return "missing sub claim";
    if (sub->empty()) return "empty sub claim";
    if (sub->size() > kMaxSubjectBytes) return "sub claim too long";
    // With no ':' in the subject, the last ':' of a user id is the one that joins prefix and
    // subject, even when the prefix has a port.
    if (sub->find(':') != std::string::npos) return "sub claim contains invalid character ':'";
    if (has_control_characters(*sub)) return "sub claim contains control characters";
    return std::nullopt;
}

}  // namespace quenlo::broker::auth_mechanisms::jwt_federated
