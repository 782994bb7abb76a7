#pragma once
// The answers of one enhanced-authentication step, as every mechanism of
// this folder builds them: the method the step was called with is always
// echoed, and a refusal carries its reason code and, when it has one, the
// text the client reads as Reason String.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/auth/auth_provider.hpp"

namespace quenlo::broker::auth_mechanisms {

inline auth::EnhancedAuthResult step_refused(std::string_view method, codec::ReasonCode reason,
                                             std::optional<std::string> reason_string = std::nullopt) {
    return {auth::EnhancedAuthStatus::Failed, reason, std::string(method), std::nullopt, std::move(reason_string),
            std::nullopt};
}

inline auth::EnhancedAuthResult step_continue(std::string_view method, std::string data) {
    return {auth::EnhancedAuthStatus::Continue, codec::ReasonCode::ContinueAuthentication, std::string(method),
            std::vector<std::uint8_t>(data.begin(), data.end()), std::nullopt, std::nullopt};
}

inline auth::EnhancedAuthResult step_succeeded(std::string_view method, std::string user_id,
                                               std::optional<std::string> data = std::nullopt) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (data) bytes.emplace(data->begin(), data->end());
    return {auth::EnhancedAuthStatus::Success, codec::ReasonCode::Success, std::string(method), std::move(bytes),
            std::nullopt, std::move(user_id)};
}

}  // namespace quenlo::broker::auth_mechanisms
