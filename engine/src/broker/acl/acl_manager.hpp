#pragma once
// Topic authorisation: who may publish to a topic and subscribe to a filter.
//
// One check, in four steps; the first that decides wins:
//   1. the best direct rule (named user or "anonymous"), score + 100: Deny
//      refuses, a granting right allows, any other right passes on;
//   2. with an identity, its roles (file assignments and federated grants):
//      any matching Deny refuses, else any matching grant allows;
//   3. the best "*" rule: allows exactly when its right grants;
//   4. the default (Deny): refuses.
// "Best" = highest score 50 - 10 x (wildcard characters) + pattern length,
// first in file order among equals, never below 0. "%u" in a pattern stands for
// the identity (no match without one, or when it holds "+", "#" or "/").
//
//   rules: user alice topic a/# permission deny;  user * topic a/# permission rw
//   check_publish("alice", "a/b") == false;  check_publish("bob", "a/b") == true
//
// For SUBSCRIBE the filter's wildcards stay wildcards (see filter_scope.hpp):
// a grant must cover the whole filter, a Deny applies when it overlaps it.
//
// Thread safety: the file's tables are immutable after construction; the
// federated role table has its own shared mutex, held only for one lookup or
// update and never across a suspension.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "broker/acl/acl_file.hpp"
#include "broker/acl/permission.hpp"
#include "broker/config/jwt_config.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::broker::acl {

// Roles granted to one identity by the federated token provider.
struct FederatedRoleEntry {
    std::string issuer;
    std::set<std::string, std::less<>> roles;
    bool session_scoped = true;
    config::JwtAuthMode auth_mode = config::JwtAuthMode::IdentityOnly;
};

class AclManager {
public:
    AclManager(std::optional<std::filesystem::path> acl_file, AclTables tables);

    bool check_publish(std::optional<std::string_view> user, std::string_view topic) const;
    // `filter` as the client sent it. A shared subscription is judged by the
    // filter after its share name: "$share/g/sensors/#" is allowed exactly
    // where "sensors/#" is.
    bool check_subscribe(std::optional<std::string_view> user, std::string_view filter) const;

    void set_federated_roles(const std::string& user, FederatedRoleEntry entry);
    // Drops the identity's federated roles when they were granted for one session only.
    void clear_session_roles(std::string_view user);

    const std::optional<std::filesystem::path>& acl_file() const { return acl_file_; }
    const AclTables& tables() const { return tables_; }
    static constexpr Permission default_permission() { return Permission::Deny; }

private:
    bool check(std::optional<std::string_view> user, std::string_view topic, Action action) const;
    std::optional<bool> check_roles(std::string_view user, std::string_view topic, Action action) const;

    std::optional<std::filesystem::path> acl_file_;
    const AclTables tables_;
    mutable std::shared_mutex federated_mutex_;
    std::map<std::string, FederatedRoleEntry, std::less<>> federated_roles_;
};

// Reads and parses the ACL file. Unreadable: configuration error
// "Failed to read ACL file {path}: {reason}".
Result<std::shared_ptr<AclManager>> load_acl_file(const std::filesystem::path& path);

// The pattern with "%u" replaced by the identity; nothing when it needs an
// identity it cannot have.
std::optional<std::string> substitute_username(std::string_view pattern, std::optional<std::string_view> user);

}  // namespace quenlo::broker::acl
