/*
 * Judges a settings record without changing it. Errors are pushed as they are found, while the
 * warnings about skipped accounts wait until the last error is in, so errors lead the list.
 * first_error scans that list and returns the first error's text, which makes the order of the
 * checks decide what a refused start reports.
 */
#include "config/settings_check.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "config/accounts.hpp"
#include "config/text.hpp"
#include "config/user_name.hpp"

namespace vantrel::config {
namespace {

struct Listener {
    std::string_view name;  // as the messages name it
    std::uint16_t port;
};

}  // namespace

std::vector<SettingsIssue> check_settings(const StandaloneBrokerConfig& s) {
    std::vector<SettingsIssue> issues;
    auto error = [&](std::string text) { issues.push_back({IssueLevel::Error, std::move(text)}); };
    auto warning = [&](std::string text) { issues.push_back({IssueLevel::Warning, std::move(text)}); };

    const bool tls_on = s.tls.enabled;
    // Without TLS the secure WebSocket port takes no part in the port checks; the switch then only
    // leads to a warning.
    const bool wss_on = s.tls.enabled && s.websocket_tls_enabled;

    if (s.mqtt_port == 0) error("Порт MQTT не может быть 0");
    if (s.websocket_enabled && s.websocket_port == 0) error("Порт WebSocket не может быть 0");
    // Zero is not exempt here: with both ports 0 this error joins the two zero errors.
    if (s.websocket_enabled && s.websocket_port == s.mqtt_port) error("Порт WebSocket не должен совпадать с портом MQTT");
    if (tls_on && s.tls.port == 0) error("Порт TLS не может быть 0");

    // Two enabled listeners on one port: the second bind fails at start, and
    // for every listener but the MQTT one that only disables it with a warning
    // in the log. Each later listener is compared with the earlier ones.
    std::vector<Listener> earlier = {{"MQTT", s.mqtt_port}};
    // Already compared with the MQTT port above, so it joins the list without another test.
    if (s.websocket_enabled) earlier.push_back({"WebSocket", s.websocket_port});
    // TLS has to come first, so that it is in the list when WebSocket TLS is compared. With MQTT,
    // TLS and WebSocket TLS all on 1883 this gives three errors: TLS with MQTT, then WebSocket TLS
    // with MQTT and with TLS.
    const std::array<std::optional<Listener>, 2> later = {
        tls_on ? std::optional<Listener>({"TLS", s.tls.port}) : std::nullopt,
        wss_on ? std::optional<Listener>({"WebSocket TLS", s.websocket_tls_port}) : std::nullopt,
    };
    for (const auto& listener : later) {
        if (!listener) continue;
        for (const auto& other : earlier) {
            if (listener->port != 0 && listener->port == other.port)
                error("Порт " + std::string(listener->name) + " не должен совпадать с портом " + std::string(other.name));
        }
        earlier.push_back(*listener);
    }

    // A path made only of white space counts as missing.
    if (tls_on && (trim(s.tls.certfile).empty() || trim(s.tls.keyfile).empty()))
        error("Для TLS необходимо указать certfile и keyfile");
    if (tls_on && s.tls.verify_peer && trim(s.tls.cacertfile).empty())
        error("Для verify_peer необходимо указать cacertfile");

    // Disabled accounts count here too, unlike in the loop below.
    if (auto name = repeated_user_name(s.users))
        error("Пользователь '" + printable(*name) + "' указан в users более одного раза");

    // Held back because the require_auth error is known only after the loop and must come before
    // these warnings.
    std::vector<std::string> skipped;
    bool usable_with_password = false;
    for (const auto& user : s.users) {
        if (!user.enabled) continue;
        // An account with a problem cannot satisfy require_auth even if it holds a hash. When all
        // enabled accounts are like that, the list gets the error as well as their warnings.
        if (auto problem = account_problem(user, s.bridge.client_id)) {
            skipped.push_back(*problem + "; учётная запись пропущена");
        } else if (has_password(user, s.bridge.client_id)) {
            usable_with_password = true;
        }
    }
    if (s.require_auth && !usable_with_password)
        error("При включённой авторизации нужен хотя бы один активный пользователь с паролем");

    if (s.websocket_tls_enabled && !s.tls.enabled)
        warning("WebSocket TLS включён, но TLS выключен: слушатель WebSocket TLS не будет запущен");
    if (s.bridge.enabled && trim(s.bridge.forward_topic).empty() && trim(s.bridge.subscription_topic).empty())
        warning("Мост включён, но не задан ни forward_topic, ни subscription_topic: мост не будет создан");
    for (auto& text : skipped) warning(std::move(text));
    return issues;
}

std::optional<std::string> first_error(const std::vector<SettingsIssue>& issues) {
    for (const auto& issue : issues)
        if (issue.level == IssueLevel::Error) return issue.text;
    return std::nullopt;
}

}  // namespace vantrel::config
