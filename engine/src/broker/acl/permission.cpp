#include "broker/acl/permission.hpp"

#include <string>

namespace quenlo::broker::acl {

std::string_view permission_name(Permission p) {
    switch (p) {
        case Permission::Read: return "Read";
        case Permission::Write: return "Write";
        case Permission::ReadWrite: return "ReadWrite";
        case Permission::Deny: return "Deny";
    }
    return "Deny";
}

Result<Permission> parse_permission(std::string_view word) {
    // ASCII folding is enough: no upper-case letter outside ASCII lower-cases to
    // one of the letters of these words, so full Unicode folding decides alike.
    std::string lower(word);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "read" || lower == "subscribe") return Permission::Read;
    if (lower == "write" || lower == "publish") return Permission::Write;
    if (lower == "readwrite" || lower == "rw" || lower == "all") return Permission::ReadWrite;
    if (lower == "deny" || lower == "none") return Permission::Deny;
    return fail(MqttError::configuration("Invalid permission: " + std::string(word)));
}

}  // namespace quenlo::broker::acl
