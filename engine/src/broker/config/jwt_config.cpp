#include "broker/config/jwt_config.hpp"

#include <re2/re2.h>

#include <utility>

namespace quenlo::broker::config {

std::expected<ClaimPattern, std::string> ClaimPattern::make(ClaimPatternKind kind, std::string text) {
    ClaimPattern p;
    p.kind = kind;
    if (kind == ClaimPatternKind::Any) return p;
    if (kind == ClaimPatternKind::Regex) {
        RE2::Options options;
        options.set_log_errors(false);
        auto re = std::make_shared<const RE2>(text, options);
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
