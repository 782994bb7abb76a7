#include "broker/acl/filter_scope.hpp"

#include <vector>

namespace quenlo::broker::acl {
namespace {

std::vector<std::string_view> levels(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = s.find('/', pos);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(pos));
            return out;
        }
        out.push_back(s.substr(pos, at - pos));
        pos = at + 1;
    }
}

bool is_wild(std::string_view level) { return level == "+" || level == "#"; }

// A first level beginning with "$" is never matched by a wildcard in first
// place [MQTT-4.7.2-1].
bool dollar_level(std::string_view level) { return !level.empty() && level.front() == '$'; }

}  // namespace

bool filter_covered_by(std::string_view pattern, std::string_view filter) {
    const auto p = levels(pattern);
    const auto f = levels(filter);
    for (std::size_t i = 0;; ++i) {
        if (i == p.size()) return i == f.size();
        if (p[i] == "#") {
            // The rest of the filter, whatever it is, stays inside; at the first
            // level a "$" literal escapes the pattern's wildcard.
            return !(i == 0 && i < f.size() && dollar_level(f[i]));
        }
        if (i == f.size()) return false;  // the filter ends where the pattern still needs a level
        if (p[i] == "+") {
            if (f[i] == "#") {
                // "#" reaches beyond one level, and also matches the parent level,
                // which "+" needs. Only a whole-topic "#" against "+/#" is safe:
                // every topic has a first level.
                return i == 0 && p.size() == 2 && p[1] == "#";
            }
            if (i == 0 && dollar_level(f[i])) return false;
            continue;
        }
        if (is_wild(f[i]) || f[i] != p[i]) return false;
    }
}

bool filters_overlap(std::string_view pattern, std::string_view filter) {
    const auto p = levels(pattern);
    const auto f = levels(filter);
    for (std::size_t i = 0;; ++i) {
        const bool p_end = i == p.size();
        const bool f_end = i == f.size();
        if (p_end && f_end) return true;
        // "#" also matches the parent level, so one side ending against "#" meets.
        if (p_end) return f[i] == "#";
        if (f_end) return p[i] == "#";
        const std::string_view a = p[i];
        const std::string_view b = f[i];
        if (i == 0 && ((is_wild(a) && dollar_level(b)) || (is_wild(b) && dollar_level(a)))) return false;
        if (a == "#" || b == "#") return true;
        if (a == "+" || b == "+") continue;
        if (a != b) return false;
    }
}

}  // namespace quenlo::broker::acl
