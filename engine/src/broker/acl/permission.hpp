#pragma once
// An ACL right and its file words.
//
//   parse_permission("RW") == Permission::ReadWrite
//   parse_permission("maybe") -> configuration error "Invalid permission: maybe"

#include <cstdint>
#include <string_view>

#include "error/mqtt_error.hpp"

namespace quenlo::broker::acl {

enum class Permission : std::uint8_t { Read = 0, Write = 1, ReadWrite = 2, Deny = 3 };

// "Read", "Write", "ReadWrite", "Deny": the text diagnostics print.
std::string_view permission_name(Permission p);

// Case-insensitive: read|subscribe, write|publish, readwrite|rw|all, deny|none.
Result<Permission> parse_permission(std::string_view word);

// The action under check decides which permissions grant it.
enum class Action : std::uint8_t { Publish, Subscribe };

inline bool grants(Permission p, Action a) {
    if (a == Action::Publish) return p == Permission::Write || p == Permission::ReadWrite;
    return p == Permission::Read || p == Permission::ReadWrite;
}

}  // namespace quenlo::broker::acl
