/*
 * Turns the text of a password file into a map from user name to hash in one pass over its lines,
 * logging and skipping malformed ones so that one bad line does not cost the other accounts.
 */
#include "broker/auth/providers/password_file.hpp"

#include <fmt/format.h>

#include "broker/auth/providers/log_target.hpp"
#include "broker/auth/text_file.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth::providers {

PasswordMap parse_password_text(std::string_view text) {
    PasswordMap users;
    const auto lines = split_lines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = trim_space(lines[n]);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            QLOG_WARN(kTarget, fmt::format("Invalid format in password file at line {}", n + 1));
            continue;
        }
        const std::string_view user = trim_space(line.substr(0, colon));
        const std::string_view hash = trim_space(line.substr(colon + 1));
        if (user.empty()) {
            QLOG_WARN(kTarget, fmt::format("Empty username in password file at line {}", n + 1));
            continue;
        }
        // "bob : $x" is stored as bob with $x; "frank:" is stored with an empty hash, which fails
        // later at login.
        users.insert_or_assign(std::string(user), std::string(hash));
    }
    return users;
}

}  // namespace quenlo::broker::auth::providers
