#pragma once
// JWT settings of `AuthConfig`: the single-issuer `JwtConfig` and the
// multi-issuer `FederatedJwtConfig` with one `JwtIssuerConfig` per trusted
// issuer, its key source and its role mappings.
//
// Data-carrying enumerations:
//   JwtKeySource  `value` is a std::variant of JwtKeySource::StaticFile
//                 {algorithm, path} and JwtKeySource::Jwks {uri, fallback_key_file,
//                 refresh_interval_secs, cache_ttl_secs}; `kind()` names the variant.
//                 In files the single key "StaticFile" or "Jwks" of an object.
//   ClaimPattern  Equals/Contains/EndsWith/StartsWith/Regex with a text, or Any;
//                 in files {"Equals": "admin"} or the bare string "Any".
//                 Build it with `ClaimPattern::make`, which compiles Regex.
//
// Fields are in declaration order (file keys, compact JSON). Default member
// values equal the file defaults where the file form has one; a reader must
// still refuse the keys marked "required".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace quenlo::broker::config {

enum class JwtAlgorithm : std::uint8_t { HS256, RS256, ES256 };
inline constexpr std::string_view kJwtAlgorithmNames[] = {"HS256", "RS256", "ES256"};
constexpr std::span<const std::string_view> variant_names(JwtAlgorithm) { return kJwtAlgorithmNames; }

enum class JwtAuthMode : std::uint8_t { IdentityOnly, ClaimBinding, TrustedRoles };
inline constexpr std::string_view kJwtAuthModeNames[] = {"IdentityOnly", "ClaimBinding", "TrustedRoles"};
constexpr std::span<const std::string_view> variant_names(JwtAuthMode) { return kJwtAuthModeNames; }

enum class RoleMergeMode : std::uint8_t { Merge, Replace };
inline constexpr std::string_view kRoleMergeModeNames[] = {"Merge", "Replace"};
constexpr std::span<const std::string_view> variant_names(RoleMergeMode) { return kRoleMergeModeNames; }

// Single-issuer JWT settings. In files `algorithm`, `secret_or_key_file` and
// `clock_skew_secs` are required; there are no file defaults.
struct JwtConfig {
    JwtAlgorithm algorithm = JwtAlgorithm::HS256;
    std::filesystem::path secret_or_key_file;  // the HMAC secret or the public key
    std::optional<std::string> issuer;         // expected "iss"
    std::optional<std::string> audience;       // expected "aud"
    std::uint64_t clock_skew_secs = 0;

    bool operator==(const JwtConfig&) const = default;
};

// The two key sources of a trusted issuer (variants of `JwtKeySource`).
struct JwtStaticFileKeySource {
    JwtAlgorithm algorithm = JwtAlgorithm::HS256;  // required in files
    std::filesystem::path path;                    // required in files
    bool operator==(const JwtStaticFileKeySource&) const = default;
};
struct JwtJwksKeySource {
    std::string uri;                          // required in files; fetched over HTTPS only
    std::filesystem::path fallback_key_file;  // required in files
    std::uint64_t refresh_interval_secs = 3600;
    std::uint64_t cache_ttl_secs = 86400;
    bool operator==(const JwtJwksKeySource&) const = default;
};

// Where the keys that verify one issuer's tokens come from.
struct JwtKeySource {
    using StaticFile = JwtStaticFileKeySource;
    using Jwks = JwtJwksKeySource;
    // Variant order is the file order: StaticFile, Jwks.
    enum class Kind : std::uint8_t { StaticFile, Jwks };

    std::variant<StaticFile, Jwks> value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const JwtKeySource&) const = default;
};
inline constexpr std::string_view kJwtKeySourceNames[] = {"StaticFile", "Jwks"};
constexpr std::span<const std::string_view> variant_names(JwtKeySource::Kind) { return kJwtKeySourceNames; }

enum class ClaimPatternKind : std::uint8_t { Equals, Contains, EndsWith, StartsWith, Regex, Any };
inline constexpr std::string_view kClaimPatternNames[] = {"Equals", "Contains", "EndsWith",
                                                          "StartsWith", "Regex", "Any"};
constexpr std::span<const std::string_view> variant_names(ClaimPatternKind) { return kClaimPatternNames; }

// The test a role mapping applies to a claim's text value.
struct ClaimPattern {
    ClaimPatternKind kind = ClaimPatternKind::Any;
    std::string text;  // the carried text (possibly empty); empty for Any
    // The compiled form of `text` for Regex, set by `make`; shared between
    // copies, which are read-only.
    std::shared_ptr<const re2::RE2> regex;

    // Builds any variant (the text is ignored for Any). Regex compiles the text
    // and fails with the expression compiler's message when it is not valid.
    static std::expected<ClaimPattern, std::string> make(ClaimPatternKind kind, std::string text);

    // Case-sensitive on bytes: Equals, Contains (an empty text always matches),
    // EndsWith, StartsWith; Regex finds a match anywhere unless the expression
    // anchors itself; Any always. A Regex pattern built without `make` matches
    // nothing.
    bool matches(std::string_view value) const;

    // Patterns are the same when their variant and text are.
    bool operator==(const ClaimPattern& other) const { return kind == other.kind && text == other.text; }
};

// All three keys are required in files.
struct JwtRoleMapping {
    std::string claim_path;  // which claim is tested; "." separates nested members
    ClaimPattern pattern;
    std::vector<std::string> assign_roles;  // granted when the test holds

    bool operator==(const JwtRoleMapping&) const = default;
};

// One trusted issuer. In files `name`, `issuer` and `key_source` are required;
// every other key defaults to the value below.
struct JwtIssuerConfig {
    std::string name;
    std::string issuer;
    JwtKeySource key_source;
    std::optional<std::string> audience;
    std::uint64_t clock_skew_secs = 60;
    JwtAuthMode auth_mode = JwtAuthMode::IdentityOnly;
    std::vector<JwtRoleMapping> role_mappings;
    std::vector<std::string> default_roles;
    std::vector<std::string> trusted_role_claims;
    bool session_scoped_roles = true;
    std::optional<std::string> issuer_prefix;
    bool enabled = true;
    RoleMergeMode role_merge_mode = RoleMergeMode::Merge;

    bool operator==(const JwtIssuerConfig&) const = default;
};

// Several trusted issuers. In files `issuers` is required.
struct FederatedJwtConfig {
    std::vector<JwtIssuerConfig> issuers;
    std::uint64_t clock_skew_secs = 60;

    bool operator==(const FederatedJwtConfig&) const = default;
};

}  // namespace quenlo::broker::config
