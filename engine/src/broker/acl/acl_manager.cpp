/*
 * Decides whether a client may publish to a topic or subscribe to a filter. A check asks the
 * client's direct rules first, then its roles, then the "*" rules, and last the default
 * permission; the first stage that decides ends it. Direct and "*" rules compete by score and one
 * rule wins, while all matching role rules are weighed together and a deny beats an allow. Roles
 * come from the file's tables and from a federated map that can change at run time, which is why
 * that map has a lock.
 */
#include "broker/acl/acl_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "broker/acl/filter_scope.hpp"
#include "broker/acl/log_target.hpp"
#include "broker/auth/text_file.hpp"
#include "codec/topic.hpp"
#include "files/bounded_file.hpp"
#include "log/log.hpp"
#include "log/optional_debug.hpp"

namespace quenlo::broker::acl {
namespace {

// Does the (substituted) pattern take in the topic or filter under check?
bool pattern_applies(std::string_view pattern, Permission permission, std::string_view topic, Action action) {
    // A publish names one concrete topic, so plain matching is enough. A subscription may span
    // many topics: an allow must cover the whole filter, while a deny needs only one topic in
    // common. For the filter a/#, an allow on a/+ is too narrow, but a deny on a/b already
    // applies.
    if (action == Action::Publish) return codec::topic_matches_filter(topic, pattern);
    return permission == Permission::Deny ? filters_overlap(pattern, topic) : filter_covered_by(pattern, topic);
}

// A client without identity is reached only by "*" and "anonymous" rules.
bool user_applies(const AclRule& rule, std::optional<std::string_view> user) {
    if (rule.username == "*") return true;
    return user ? rule.username == *user : rule.username == "anonymous";
}

// Longer patterns score higher and each wildcard costs 10: sensors/# gives 50 - 10 + 9 = 49, or
// 149 with the direct-rule bonus of 100. The raw pattern is measured, so "%u" counts as two
// characters whatever the user's name is.
std::int64_t score(std::string_view raw_pattern, std::int64_t bonus) {
    const auto wild = std::ranges::count_if(raw_pattern, [](char c) { return c == '+' || c == '#'; });
    return 50 - 10 * static_cast<std::int64_t>(wild) + static_cast<std::int64_t>(raw_pattern.size()) + bonus;
}

// The pointer leads into the rule vector that was searched, so it holds only while that vector is
// unchanged.
struct Best {
    const AclRule* rule = nullptr;
    std::int64_t score = 0;
};

// Looks at either the "*" rules or the others, as star_rules says, and returns the highest score,
// or nothing if no rule applies.
std::optional<Best> find_best_rule(const std::vector<AclRule>& rules, std::optional<std::string_view> user,
                                   std::string_view topic, bool star_rules, std::int64_t bonus, Action action) {
    std::optional<Best> best;
    for (const AclRule& rule : rules) {
        if ((rule.username == "*") != star_rules) continue;
        if (!user_applies(rule, user)) continue;
        const auto pattern = substitute_username(rule.topic_pattern, user);
        if (!pattern || !pattern_applies(*pattern, rule.permission, topic, action)) continue;
        const std::int64_t s = score(rule.topic_pattern, bonus);
        // Rules with many wildcards can drop out here: a "*" rule on seven "+" levels scores 50 -
        // 70 + 13 = -7.
        if (s < 0) continue;
        // Strictly greater, so on equal scores the rule that stands first in the file wins.
        if (!best || s > best->score) best = Best{&rule, s};
    }
    return best;
}

}  // namespace

// Returns nothing when the pattern needs a name and there is none, or when the name holds '+', '#'
// or '/'. A user called "+" would otherwise turn users/%u/# into users/+/# and reach everyone's
// topics. Callers must treat nothing as a rule that does not apply.
std::optional<std::string> substitute_username(std::string_view pattern, std::optional<std::string_view> user) {
    if (pattern.find("%u") == std::string_view::npos) return std::string(pattern);
    if (!user || user->find_first_of("+#/") != std::string_view::npos) return std::nullopt;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = pattern.find("%u", pos);
        if (at == std::string_view::npos) {
            out.append(pattern.substr(pos));
            return out;
        }
        out.append(pattern.substr(pos, at - pos));
        out.append(*user);
        // The search goes on in the pattern, not in the output, so a name that itself contains
        // "%u" is not expanded again.
        pos = at + 2;
    }
}

AclManager::AclManager(std::optional<std::filesystem::path> acl_file, AclTables tables)
    : acl_file_(std::move(acl_file)), tables_(std::move(tables)) {}

bool AclManager::check_publish(std::optional<std::string_view> user, std::string_view topic) const {
    return check(user, topic, Action::Publish);
}

// Rules are written for plain filters, so $share/workers/a/b is checked as a/b.
bool AclManager::check_subscribe(std::optional<std::string_view> user, std::string_view filter) const {
    return check(user, codec::split_shared_subscription(filter).filter, Action::Subscribe);
}

bool AclManager::check(std::optional<std::string_view> user, std::string_view topic, Action action) const {
    if (auto direct = find_best_rule(tables_.rules, user, topic, false, 100, action)) {
        const Permission p = direct->rule->permission;
        QLOG_DEBUG(kTarget, fmt::format("Direct user rule matched: user={}, topic={}, permission={}, specificity={}",
                                        log::optional_debug(user), topic, permission_name(p), direct->score));
        if (p == Permission::Deny) return false;
        // A direct rule that neither denies nor grants this action leaves the question open: with
        // a read rule, a publish goes on to the roles. A "*" rule further down is final either
        // way.
        if (grants(p, action)) return true;
    }

    if (user) {
        if (auto decided = check_roles(*user, topic, action)) return *decided;
    }

    if (auto star = find_best_rule(tables_.rules, user, topic, true, 0, action)) {
        const Permission p = star->rule->permission;
        QLOG_DEBUG(kTarget, fmt::format("Wildcard user rule matched: user={}, topic={}, permission={}, specificity={}",
                                        log::optional_debug(user), topic, permission_name(p), star->score));
        return grants(p, action);
    }

    QLOG_DEBUG(kTarget, fmt::format("No ACL rule matched for user={}, topic={}, using default permission={}",
                                    log::optional_debug(user), topic, permission_name(default_permission())));
    return default_permission() != Permission::Deny && grants(default_permission(), action);
}

// Three answers: false for a deny, true for an allow, and nothing when no role rule settles it,
// which sends the check on to the "*" rules.
std::optional<bool> AclManager::check_roles(std::string_view user, std::string_view topic, Action action) const {
    std::set<std::string, std::less<>> role_names;
    if (auto it = tables_.user_roles.find(user); it != tables_.user_roles.end()) role_names = it->second;
    {
        // Names are copied under the shared lock, which is released before the rules are matched,
        // so writers don't wait for the matching.
        std::shared_lock lock(federated_mutex_);
        if (auto it = federated_roles_.find(user); it != federated_roles_.end())
            role_names.insert(it->second.roles.begin(), it->second.roles.end());
    }
    if (role_names.empty()) return std::nullopt;

    // Both flags are gathered over all roles before deciding. Returning at the first allow would
    // let the order of role names override a deny in a later role.
    bool deny = false;
    bool allow = false;
    for (const std::string& name : role_names) {
        auto role = tables_.roles.find(name);
        // An assigned name without a role in the tables is passed over.
        if (role == tables_.roles.end()) continue;
        for (const RoleRule& rule : role->second.rules) {
            const auto pattern = substitute_username(rule.topic_pattern, user);
            if (!pattern || !pattern_applies(*pattern, rule.permission, topic, action)) continue;
            if (rule.permission == Permission::Deny) {
                deny = true;
                QLOG_DEBUG(kTarget, fmt::format("Role deny matched: user={}, role={}, topic={}, pattern={}", user, name,
                                                topic, rule.topic_pattern));
            } else if (grants(rule.permission, action)) {
                allow = true;
                QLOG_DEBUG(kTarget,
                           fmt::format("Role allow matched: user={}, role={}, topic={}, pattern={}, permission={}",
                                       user, name, topic, rule.topic_pattern, permission_name(rule.permission)));
            }
        }
    }
    if (deny) return false;
    if (allow) return true;
    return std::nullopt;
}

// Replaces the user's whole entry; roles from an earlier call are not merged in.
void AclManager::set_federated_roles(const std::string& user, FederatedRoleEntry entry) {
    std::unique_lock lock(federated_mutex_);
    federated_roles_.insert_or_assign(user, std::move(entry));
}

// Removes the entry only if it is marked session_scoped; other federated entries and the
// assignments from the file stay.
void AclManager::clear_session_roles(std::string_view user) {
    std::unique_lock lock(federated_mutex_);
    if (auto it = federated_roles_.find(user); it != federated_roles_.end() && it->second.session_scoped)
        federated_roles_.erase(it);
}

Result<std::shared_ptr<AclManager>> load_acl_file(const std::filesystem::path& path) {
    auto read = auth::read_utf8_file(path, files::kMaxCredentialFileBytes);
    if (!read.ok)
        return fail(MqttError::configuration(fmt::format("Failed to read ACL file {}: {}", path.string(), read.error)));
    AclTables tables = parse_acl_text(read.text);
    // Counted now because the tables are moved into the manager before the log line is written.
    const std::size_t rules = tables.rules.size();
    const std::size_t roles = tables.roles.size();
    const std::size_t assigned = tables.user_roles.size();
    auto manager = std::make_shared<AclManager>(path, std::move(tables));
    QLOG_INFO(kTarget, fmt::format("Loaded {} user rules, {} roles, {} user-role assignments from file: {}", rules,
                                   roles, assigned, path.string()));
    return manager;
}

}  // namespace quenlo::broker::acl
