/*
 * Judges whether an account can be handed to the broker, giving a message or nothing. The name is
 * checked first, then the stored hash or, lacking one, the plain password; has_password builds on
 * the same verdict.
 */
#include "config/accounts.hpp"

#include "broker/auth/providers/password_hash.hpp"
#include "config/text.hpp"
#include "config/user_name.hpp"

namespace vantrel::config {

std::optional<std::string> stored_hash_problem(std::string_view hash) {
    auto parsed = quenlo::broker::auth::providers::parse_argon2_phc(hash);
    if (parsed) return std::nullopt;
    return "password_hash не является корректной строкой Argon2 PHC (" + parsed.error().text + ")";
}

std::optional<std::string> account_problem(const BrokerUser& user, std::string_view bridge_client_id) {
    if (auto problem = user_name_problem(user.username, bridge_client_id)) return problem;
    const std::string who = "Пользователь '" + user.username + "': ";
    // A stored hash settles the matter alone, so the plain password beside it is not examined.
    if (const std::string_view hash = trim(user.password_hash); !hash.empty()) {
        if (auto problem = stored_hash_problem(hash)) return who + *problem;
        return std::nullopt;
    }
    // " ab" is refused, but a password of spaces only counts as absent and raises no problem.
    if (!trim(user.password).empty() && has_outer_white_space(user.password)) return who + "пароль не должен начинаться или заканчиваться пробельным символом";
    return std::nullopt;
}

bool has_password(const BrokerUser& user, std::string_view bridge_client_id) {
    if (trim(user.password_hash).empty() && trim(user.password).empty()) return false;
    return !account_problem(user, bridge_client_id);
}

}  // namespace vantrel::config
