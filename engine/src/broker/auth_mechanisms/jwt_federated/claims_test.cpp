/*
 * Checks claim lookup, role computation and the two user id helpers against claims parsed from
 * JSON text by the real reader, so the split between named and extra members is the one used in
 * production. Each table row is independent of the others. The role table shares a few issuer
 * configurations by pointer and varies the claims.
 */
#include "broker/auth_mechanisms/jwt_federated/claims.hpp"

#include <gtest/gtest.h>

#include "crypto/digest.hpp"

namespace quenlo::broker::auth_mechanisms::jwt_federated {
namespace {

using config::ClaimPattern;
using config::ClaimPatternKind;
using config::JwtAuthMode;

// A function that returns a value cannot use ASSERT, so unreadable JSON records a failure and the
// test goes on with empty claims.
JwtClaims claims_of(std::string_view json) {
    auto c = jwt::read_jwt_claims(crypto::bytes_of(json));
    EXPECT_TRUE(c.has_value()) << json;
    return c.value_or(JwtClaims{});
}

TEST(FederatedClaims, PathsWalkObjectsFromTheExtraMembers) {
    // "a.b" is a literal member name, there to show that a path cannot reach it: the lookup splits
    // at the dot and looks for "a".
    const JwtClaims c = claims_of(R"({"sub":"s","email":"e@x","roles":["r"],"dept":"ops","n":7,)"
                                  R"("realm_access":{"roles":["a","b"],"deep":{"x":"y"}},"list":[{"k":"v"}],)"
                                  R"("mixed":[1,"one",true,"two"],"nums":[1,2],"a.b":"dotted"})");
    struct Case {
        std::string_view name;
        std::optional<std::string> text;
        std::optional<std::vector<std::string>> list;
    };
    using L = std::vector<std::string>;
    // Each name is asked for both as text and as a list, so a row also states which of the two
    // must give none. `{}` in either column means none.
    const Case cases[] = {
        {"dept", "ops", {}},
        {"email", "e@x", {}},              // named claims are served directly
        {"sub", "s", {}},
        {"roles", {}, L{"r"}},
        {"realm_access.roles", {}, L{"a", "b"}},
        {"realm_access.deep.x", "y", {}},
        {"realm_access.missing", {}, {}},
        {"list.k", {}, {}},                 // arrays are not indexed
        {"n", {}, {}},                      // numbers are not converted
        {"mixed", {}, L{"one", "two"}},     // non-strings skipped
        {"nums", {}, {}},                   // no string element at all
        {"a.b", {}, {}},                    // the dot always separates
        {"aud", {}, {}},                    // named claims are not reached by paths
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name));
        EXPECT_EQ(get_claim_string(c, k.name), k.text);
        EXPECT_EQ(get_claim_list(c, k.name), k.list);
    }
    // An object can be found by path although both typed getters give none for it.
    EXPECT_NE(lookup_claim_path(c, "realm_access"), nullptr);
    EXPECT_EQ(lookup_claim_path(c, "exp"), nullptr);
}

config::JwtIssuerConfig issuer(JwtAuthMode mode) {
    config::JwtIssuerConfig i;
    i.issuer = "https://idp.example";
    i.auth_mode = mode;
    // Each configuration carries the default role "U", so its absence from the identity-only
    // result shows that default roles are withheld there too.
    i.default_roles = {"U"};
    return i;
}

TEST(FederatedClaims, RolesByAuthMode) {
    auto binding = issuer(JwtAuthMode::ClaimBinding);
    // No row has a claim named "absent", so "everyone" in the binding results comes from the Any
    // mapping alone.
    binding.role_mappings = {
        {"dept", ClaimPattern::make(ClaimPatternKind::Equals, "V").value(), {"R"}},
        {"email", ClaimPattern::make(ClaimPatternKind::Regex, "@corp\\.example$").value(), {"staff"}},
        {"absent", ClaimPattern::make(ClaimPatternKind::Any, "").value(), {"everyone"}},
    };
    auto trusted = issuer(JwtAuthMode::TrustedRoles);
    auto trusted_named = trusted;
    // "dept" is a text and "perm.list" an array inside an object, so both kinds of trusted claim
    // are covered. In the row for this configuration the "roles" claim holds "x", which must not
    // appear because the default names are no longer read.
    trusted_named.trusted_role_claims = {"dept", "perm.list"};

    struct Case {
        std::string name;
        const config::JwtIssuerConfig* issuer;
        std::string claims;
        RoleSet roles;
    };
    const auto identity = issuer(JwtAuthMode::IdentityOnly);
    // The rows point at the configurations above, which must stay alive and unchanged until the
    // loop ends. In "trusted defaults" the empty "roles" array adds nothing, and the other two
    // claims and the default role give the three results.
    const Case cases[] = {
        {"identity only grants nothing", &identity, R"({"roles":["admin"]})", {}},
        {"string claim matches", &binding, R"({"dept":"V"})", {"U", "R", "everyone"}},
        {"array element matches", &binding, R"({"dept":["other","V"]})", {"U", "R", "everyone"}},
        {"number never matches", &binding, R"({"dept":7})", {"U", "everyone"}},
        {"regex on a named claim", &binding, R"({"email":"a@corp.example"})", {"U", "staff", "everyone"}},
        {"regex is case-sensitive", &binding, R"({"email":"a@CORP.example"})", {"U", "everyone"}},
        {"trusted defaults", &trusted, R"({"realm_access":{"roles":["A"]},"groups":["G"],"roles":[]})",
         {"A", "G", "U"}},
        {"trusted named claims", &trusted_named, R"({"dept":"ops","perm":{"list":["p1","p1"]},"roles":["x"]})",
         {"ops", "p1", "U"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compute_roles(*c.issuer, claims_of(c.claims)), c.roles);
    }
}

TEST(FederatedClaims, IssuerPrefixAndSubject) {
    const std::pair<std::string_view, std::string_view> prefixes[] = {
        {"https://idp.example/realms/x", "idp.example"},
        {"http://idp.example:8080/x", "idp.example:8080"},
        {"https://idp.example", "idp.example"},
        {"plain-issuer", "plain-issuer"},
        {"HTTPS://idp.example/x", "HTTPS:"},  // scheme match is exact lower case
        {"https://", ""},
    };
    for (auto [issuer_text, prefix] : prefixes) EXPECT_EQ(derive_issuer_prefix(issuer_text), prefix) << issuer_text;

    // The lengths 256 and 257 stand on either side of the limit. C2 A0 lies just past the C1 range
    // that ends at C2 9F, and the A9 in C3 A9 is not preceded by C2, so both pass.
    const std::pair<std::optional<std::string>, std::optional<std::string>> subjects[] = {
        {std::string(256, 'a'), std::nullopt},
        {"caf\xC3\xA9 \xC2\xA0x", std::nullopt},  // U+00A0 is not a control character
        {std::nullopt, "missing sub claim"},
        {"", "empty sub claim"},
        {std::string(257, 'a'), "sub claim too long"},
        {"a:b", "sub claim contains invalid character ':'"},
        {"a\tb", "sub claim contains control characters"},
        {"a\x7F", "sub claim contains control characters"},
        {"a\xC2\x85", "sub claim contains control characters"},  // U+0085
        {"a\xC2\x9F", "sub claim contains control characters"},
    };
    for (const auto& [sub, problem] : subjects) EXPECT_EQ(subject_problem(sub), problem) << sub.value_or("<none>");
}

}  // namespace
}  // namespace quenlo::broker::auth_mechanisms::jwt_federated
