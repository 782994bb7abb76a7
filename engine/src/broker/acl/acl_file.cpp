/*
 * Turns the text of an ACL file into the three tables in one pass. Each line is trimmed, split
 * into words and handled by its first word; a bad line costs a warning and leaves the tables as
 * they were, so the parse itself never fails. An assign line stores the role name without looking
 * it up, so it may stand before the role's own lines or name a role that has none.
 */
#include "broker/acl/acl_file.hpp"

#include <fmt/format.h>

#include "broker/acl/log_target.hpp"
#include "broker/auth/text_file.hpp"
#include "log/log.hpp"

namespace quenlo::broker::acl {
namespace {

// The size test comes first so that the indexing stays in range. Names, pattern and permission are
// single words: a space inside a pattern makes a seventh word and fails the shape.
bool rule_shape(const std::vector<std::string_view>& w) {
    return w.size() == 6 && w[2] == "topic" && w[4] == "permission";
}

}  // namespace

AclTables parse_acl_text(std::string_view text) {
    AclTables t;
    const auto lines = auth::split_lines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::size_t line_no = n + 1;
        const std::string_view line = auth::trim_space(lines[n]);
        // A '#' opens a comment only at the start of the line; further in, it belongs to a pattern
        // such as sensors/#.
        if (line.empty() || line.front() == '#') continue;
        const auto w = auth::split_words(line);
        const std::string_view directive = w[0];

        if (directive == "user" || directive == "role") {
            if (!rule_shape(w)) {
                QLOG_WARN(kTarget, fmt::format("Invalid {} rule format at line {}: {}", directive, line_no, line));
                continue;
            }
            // Parsed before a table is touched, so a role whose only line has a bad permission is
            // not created.
            auto permission = parse_permission(w[5]);
            if (!permission) {
                QLOG_WARN(kTarget, fmt::format("Invalid permission at line {}: {} - {}", line_no, w[5],
                                               permission.error().to_string()));
                continue;
            }
            if (directive == "user") {
                t.rules.push_back(AclRule{std::string(w[1]), std::string(w[3]), *permission});
            } else {
                auto it = t.roles.find(w[1]);
                if (it == t.roles.end()) it = t.roles.emplace(std::string(w[1]), Role{std::string(w[1]), {}}).first;
                it->second.rules.push_back(RoleRule{std::string(w[3]), *permission});
            }
        } else if (directive == "assign") {
            if (w.size() != 3) {
                QLOG_WARN(kTarget, fmt::format("Invalid assign format at line {}: {}", line_no, line));
                continue;
            }
            auto it = t.user_roles.find(w[1]);
            if (it == t.user_roles.end()) it = t.user_roles.emplace(std::string(w[1]), std::set<std::string, std::less<>>{}).first;
            it->second.emplace(w[2]);
        } else {
            QLOG_WARN(kTarget, fmt::format("Unknown directive at line {}: {}", line_no, line));
        }
    }
    return t;
}

}  // namespace quenlo::broker::acl
