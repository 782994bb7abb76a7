#include "broker/config/jwt_config.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <utility>

namespace quenlo::broker::config {

namespace {

// The most bytes the compiled form of a Regex pattern may take; a pattern whose
// program would be larger fails with "Compiled regex exceeds size limit of
// 10485760 bytes." rather than the expression compiler's own words.
constexpr std::int64_t kCompiledRegexSizeLimit = 10 * 1024 * 1024;
// RE2 gives two thirds of its memory budget to the compiled program, so this
// budget lets the program take up to kCompiledRegexSizeLimit bytes.
constexpr std::int64_t kRegexMemoryBudget = kCompiledRegexSizeLimit / 2 * 3;

}  // namespace

std::expected<ClaimPattern, std::string> ClaimPattern::make(ClaimPatternKind kind, std::string text) {
    ClaimPattern p;
    p.kind = kind;
    if (kind == ClaimPatternKind::Any) return p;
    if (kind == ClaimPatternKind::Regex) {
        RE2::Options options;
        options.set_log_errors(false);
        options.set_max_mem(kRegexMemoryBudget);
        auto re = std::make_shared<const RE2>(text, options);
        if (re->error_code() == RE2::ErrorPatternTooLarge)
            return std::unexpected(fmt::format("Compiled regex exceeds size limit of {} bytes.", kCompiledRegexSizeLimit));
        if (!re->ok()) return std::unexpected(re->error());
        p.regex = std::move(re);
    }
    p.text = std::move(text);
    return p;
}

bool ClaimPattern::matches(std::string_view value) const {
    switch (kind) {
        case ClaimPatternKind::Equals: return value == text;
        case ClaimPatternKind::Contains: return value.find(text) != std::string_view::npos;
        case ClaimPatternKind::EndsWith: return value.ends_with(text);
        case ClaimPatternKind::StartsWith: return value.starts_with(text);
        case ClaimPatternKind::Regex: return regex != nullptr && RE2::PartialMatch(value, *regex);
        case ClaimPatternKind::Any: return true;
    }
    return false;
}

}  // namespace quenlo::broker::config
