/*
 * Pins down the decisions of AclManager by parsing small ACL texts in memory and asking about
 * publishes and subscriptions. A table of policies covers rule order, scores, roles and filter
 * wildcards. Separate tests cover what fixed rules can't show: federated roles that change while
 * the manager lives, the debug line that explains a decision, and the replacement of "%u". Tests
 * that need a manager build their own, so none depends on state left by another.
 */
#include "broker/acl/acl_manager.hpp"

#include <gtest/gtest.h>

#include "broker/acl/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::acl {
namespace {

enum Op { Pub, Sub };
struct Query {
    Op op;
    std::optional<std::string> user;
    // A topic name for Pub. For Sub it is the filter as a client sends it, so "+" and "#" act as
    // wildcards and a "$share/g/" prefix is still in place.
    std::string topic;
    bool allowed;
};
struct Policy {
    const char* name;
    // Line order matters here, because the first of equal scores wins. "a/+" and "+/b" both score
    // 50 - 10 + 3 = 43, so alice, whose deny comes first, is refused "a/b", while bob, whose rw
    // comes first, is allowed it.
    const char* acl;
    // All are put to one manager. The checks are const and no federated roles are set in between,
    // so a query can be added or moved without changing the other answers.
    std::vector<Query> queries;
};

// No identity at all, which is not the same as the identity "anonymous". In the policy that
// assigns role r (rw on "#") to anonymous, the named client may publish to "x", while a client
// without identity is refused even "public/x", since roles are looked up only for an identity.
const std::optional<std::string> kAnon = std::nullopt;

// Scores explain the less obvious rows. A direct deny is not absolute: for carol "a/b" scores 53
// and beats both 43-point denies. For alice's filter "a/+/x", the deny on "a/secret/x" scores 50 +
// 10 + 100 = 160 against 143 for her read on "a/#", so it refuses. Four "+" levels score 50 - 40 +
// 7 = 17 and can match, but eight score 50 - 80 + 15 = -15 and are passed over. Twenty give -111,
// and even the 100 for a direct rule leaves -11, so alice's deny is skipped and "x/#" allows.
const Policy kPolicies[] = {
    {"a direct rule that does not grant the action falls through to the default",
     "user alice topic a/# permission read",
     {{Pub, "alice", "a/b", false}, {Sub, "alice", "a/b", true}, {Sub, "alice", "a/#", true}, {Sub, "bob", "a/b", false}}},
    {"a direct deny beats a granting * rule",
     "user alice topic a/# permission deny\nuser * topic a/# permission readwrite",
     {{Pub, "alice", "a/b", false}, {Pub, "bob", "a/b", true}, {Pub, kAnon, "a/b", true}, {Sub, "alice", "a/b", false}}},
    {"a * rule decides even when it does not grant",
     "user * topic a/# permission read",
     {{Pub, "bob", "a/b", false}, {Sub, "bob", "a/b", true}, {Sub, kAnon, "a/x/y", true}, {Sub, "bob", "b", false}}},
    {"a role deny wins whatever order the roles come in",
     "role r1 topic a/# permission readwrite\nrole r2 topic a/private permission deny\nassign bob r1\nassign bob r2\n"
     "role z0 topic a/private permission deny\nrole z1 topic a/# permission rw\nassign eve z1\nassign eve z0",
     {{Pub, "bob", "a/x", true}, {Pub, "bob", "a/private", false}, {Pub, "eve", "a/x", true},
      {Pub, "eve", "a/private", false}, {Sub, "bob", "a/#", false}, {Sub, "bob", "a/+", false},
      {Sub, "bob", "a/x", true}, {Pub, "carol", "a/x", false}}},
    {"roles decide before * rules, and undefined roles grant nothing",
     "role r topic a/# permission deny\nassign bob r\nassign eve ghost\nuser * topic a/# permission rw",
     {{Pub, "bob", "a/b", false}, {Pub, "eve", "a/b", true}, {Pub, "alice", "a/b", true}}},
    {"a client without identity: only anonymous and * rules, never roles or %u",
     "user anonymous topic public/# permission read\nrole r topic # permission rw\nassign anonymous r\n"
     "user * topic users/%u/# permission rw\nuser alice topic alice/# permission rw",
     {{Sub, kAnon, "public/x", true}, {Pub, kAnon, "public/x", false}, {Pub, kAnon, "users//x", false},
      {Pub, kAnon, "alice/x", false}, {Sub, "anonymous", "public/x", true}, {Pub, "anonymous", "x", true}}},
    {"%u is the identity and never a level separator or wildcard",
     "user * topic users/%u/# permission rw\nrole own topic home/%u permission rw\nassign bob own\nassign a+b own",
     {{Pub, "bob", "users/bob/x", true}, {Pub, "bob", "users/eve/x", false}, {Pub, "a/b", "users/a/b/x", false},
      {Pub, "a+b", "users/a+b", false}, {Pub, "bob", "home/bob", true}, {Pub, "a+b", "home/a+b", false},
      {Sub, "bob", "users/bob/#", true}, {Sub, "bob", "users/+/#", false}}},
    {"equal scores: the first rule in the file wins; a higher score wins over both",
     "user alice topic a/+ permission deny\nuser alice topic +/b permission rw\n"
     "user bob topic +/b permission rw\nuser bob topic a/+ permission deny\n"
     "user carol topic a/+ permission deny\nuser carol topic +/b permission deny\nuser carol topic a/b permission rw",
     {{Pub, "alice", "a/b", false}, {Pub, "bob", "a/b", true}, {Pub, "carol", "a/b", true}, {Pub, "carol", "a/c", false}}},
    {"patterns with many wildcards score below zero and are never chosen",
     "user * topic +/+/+/+ permission rw\nuser * topic +/+/+/+/+/+/+/+ permission rw\n"
     "user alice topic +/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+ permission deny\nuser * topic x/# permission rw",
     {{Pub, "x", "a/b/c/d", true}, {Pub, "x", "a/b/c/d/e/f/g/h", false},
      {Pub, "alice", "x/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t", true}}},
    {"shared subscriptions are judged by the filter after the share name",
     "user * topic sensors/# permission read\nuser bob topic sensors/secret permission deny\n"
     "user carol topic # permission readwrite",
     {{Sub, "alice", "$share/g/sensors/#", true}, {Sub, "alice", "sensors/#", true},
      {Sub, "alice", "$share/g/sensors/+/t", true}, {Sub, "alice", "$share/g/other", false},
      {Sub, "alice", "$share/sensors/x", false}, {Sub, "bob", "$share/g/sensors/#", false},
      {Sub, "bob", "$share/g/sensors/a", true}, {Sub, "carol", "$share/g/#", true}, {Sub, "carol", "#", true}}},
    {"subscribe grants must cover the whole filter",
     "user alice topic sensors/+ permission read\nuser alice topic stats/# permission read\n"
     "user * topic + permission read\nuser * topic pub/+/+ permission read",
     {{Sub, "alice", "sensors/x", true}, {Sub, "alice", "sensors/+", true}, {Sub, "alice", "sensors/#", false},
      {Sub, "alice", "stats/+/temp", true}, {Sub, "alice", "stats/#", true}, {Sub, "bob", "#", false},
      {Sub, "bob", "+", true}, {Sub, "bob", "pub/+/+", true}, {Sub, "bob", "pub/#", false}, {Sub, "bob", "pub/a/b", true}}},
    {"a subscribe deny applies when it overlaps the filter",
     "user alice topic a/# permission read\nuser alice topic a/secret/x permission deny\n"
     "role r topic b/# permission read\nrole r topic b/+/private permission deny\nassign bob r",
     {{Sub, "alice", "a/#", false}, {Sub, "alice", "a/+/x", false}, {Sub, "alice", "a/+", true},
      {Sub, "alice", "a/public/x", true}, {Sub, "alice", "a/secret/x", false}, {Sub, "bob", "b/#", false},
      {Sub, "bob", "b/x/+", false}, {Sub, "bob", "b/x/public", true}, {Pub, "bob", "b/x/private", false}}},
    {"no rules at all: everything refused",
     "# nothing\n",
     {{Pub, "alice", "a", false}, {Sub, kAnon, "#", false}}},
};

TEST(AclManager, DecisionTable) {
    for (const auto& policy : kPolicies) {
        // The rules come from the text alone, so the file path stays empty. A new manager per
        // policy keeps one policy's rules out of the next.
        AclManager m(std::nullopt, parse_acl_text(policy.acl));
        for (const auto& q : policy.queries) {
            std::optional<std::string_view> user;
            // The view borrows the string inside the static table, which outlives the check. An
            // absent user must stay nullopt, since an empty string would count as an identity.
            if (q.user) user = *q.user;
            const bool got = q.op == Pub ? m.check_publish(user, q.topic) : m.check_subscribe(user, q.topic);
            // EXPECT lets the remaining rows run after a mismatch, so the message has to name the
            // policy and the query for a failure to be found in the table.
            EXPECT_EQ(got, q.allowed) << policy.name << ": " << (q.op == Pub ? "publish " : "subscribe ")
                                      << q.user.value_or("<anonymous>") << " " << q.topic;
        }
    }
}

// The text defines rules for three roles but assigns bob only reader. Anything that writer or
// blocked decides below therefore comes from the federated entry, which supplies role names while
// the file supplies their rules.
TEST(AclManager, FederatedRolesJoinFileRolesUntilTheSessionEnds) {
    AclManager m(std::nullopt, parse_acl_text("role reader topic fleet/# permission read\n"
                                              "role writer topic fleet/# permission write\n"
                                              "role blocked topic fleet/secret permission deny\nassign bob reader\n"));
    // The starting point: reader matches "fleet/a" but its read right doesn't grant a publish, so
    // the default refuses.
    EXPECT_FALSE(m.check_publish("bob", "fleet/a"));
    m.set_federated_roles("bob", FederatedRoleEntry{"issuer-1", {"writer"}, true, config::JwtAuthMode::TrustedRoles});
    EXPECT_TRUE(m.check_publish("bob", "fleet/a"));
    EXPECT_TRUE(m.check_subscribe("bob", "fleet/a"));  // the file's role still counts
    m.set_federated_roles("bob", FederatedRoleEntry{"issuer-1", {"blocked", "writer"}, true, {}});  // replaces
    // Both federated roles match this topic. The write grant alone would allow it, but a Deny from
    // one role overrides grants from the others.
    EXPECT_FALSE(m.check_publish("bob", "fleet/secret"));
    m.clear_session_roles("bob");
    // With the session's entry gone only reader is left, so the answer is the same as at the
    // start.
    EXPECT_FALSE(m.check_publish("bob", "fleet/a"));

    // The file assigns eve nothing, so this entry is the only possible source of her grant. The
    // false is session_scoped, which makes the entry survive the clearing below.
    m.set_federated_roles("eve", FederatedRoleEntry{"issuer-2", {"writer"}, false, {}});
    m.clear_session_roles("eve");  // not session-scoped: kept
    EXPECT_TRUE(m.check_publish("eve", "fleet/a"));
}

// The expected texts are compared word for word, including the way users and permissions are
// printed, so rewording a log line in the manager means changing it here too.
TEST(AclManager, DecisionsAreExplainedAtDebugLevel) {
    AclManager m(std::nullopt, parse_acl_text("user alice topic a/# permission deny\nuser * topic a/# permission rw\n"
                                              "role r topic r/# permission rw\nassign bob r\n"));
    struct Case {
        std::optional<std::string_view> user;
        std::string topic;
        std::string message;
    };
    // One case for each step that can decide. "a/#" has three characters and one wildcard, so it
    // scores 50 - 10 + 3 = 43, and 143 as a direct rule. The role line prints a bare bob instead
    // of Some("bob") because the role step runs only when there is an identity.
    const Case cases[] = {
        {"alice", "a/b", "Direct user rule matched: user=Some(\"alice\"), topic=a/b, permission=Deny, specificity=143"},
        {std::nullopt, "a/b", "Wildcard user rule matched: user=None, topic=a/b, permission=ReadWrite, specificity=43"},
        {"bob", "r/x", "Role allow matched: user=bob, role=r, topic=r/x, pattern=r/#, permission=ReadWrite"},
        {"bob", "z", "No ACL rule matched for user=Some(\"bob\"), topic=z, using default permission=Deny"},
    };
    for (const auto& c : cases) {
        // The capture has to exist before the check, because the line is written while the
        // decision is made.
        log::Capture cap;
        // The verdict is ignored here; the decision table covers verdicts.
        m.check_publish(c.user, c.topic);
        EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, c.message)) << c.message;
    }
}

TEST(AclManager, UsernameSubstitution) {
    struct Case {
        const char* pattern;
        std::optional<std::string_view> user;
        std::optional<std::string> expected;
    };
    // A pattern without "%u" comes back unchanged even when there is no user, so plain rules still
    // work for anonymous clients. Each "%u" is replaced, as in "x/x", and a lone "%" is ordinary
    // text. An expected nullopt means that the rule can't match this client, which differs from an
    // empty pattern.
    const Case cases[] = {
        {"a/b", std::nullopt, "a/b"},
        {"users/%u/#", "bob", "users/bob/#"},
        {"%u/%u", "x", "x/x"},
        {"users/%u", std::nullopt, std::nullopt},
        {"users/%u", "a/b", std::nullopt},
        {"users/%u", "a#", std::nullopt},
        {"users/%u", "a+", std::nullopt},
        {"users/%", "bob", "users/%"},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute_username(c.pattern, c.user), c.expected) << c.pattern;
}

}  // namespace
}  // namespace quenlo::broker::acl
