#pragma once
// The ACL file: user rules, role rules and role assignments, one per line.
//
//   # comment
//   user alice topic sensors/# permission readwrite
//   user * topic users/%u/# permission rw          ("*": every client)
//   user anonymous topic public/# permission read   (clients without identity)
//   role operators topic plant/+/status permission read
//   assign alice operators
//
// Directive and keyword words are exact lower case; permission words are
// case-insensitive. A malformed line is reported with its number (every line
// counts, comments included) and skipped; loading goes on.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker/acl/permission.hpp"

namespace quenlo::broker::acl {

struct AclRule {
    std::string username;  // a user identity, "*" or "anonymous"
    std::string topic_pattern;
    Permission permission;
};

struct RoleRule {
    std::string topic_pattern;
    Permission permission;
};

struct Role {
    std::string name;
    std::vector<RoleRule> rules;  // file order
};

struct AclTables {
    std::vector<AclRule> rules;                              // file order
    std::map<std::string, Role, std::less<>> roles;          // by role name
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> user_roles;  // identity -> role names
};

// Parses the file's text; malformed lines are logged (WARN quenlo::broker::acl) and skipped.
AclTables parse_acl_text(std::string_view text);

}  // namespace quenlo::broker::acl
