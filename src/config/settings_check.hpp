#pragma once
// The check that stands before every broker start and behind `--check`: what
// in the settings stops the broker (errors) and what it will quietly leave out
// (warnings).
//
// Errors, in this order:
//   "Порт MQTT не может быть 0"
//   "Порт WebSocket не может быть 0"                               WebSocket on
//   "Порт WebSocket не должен совпадать с портом MQTT"             WebSocket on
//   "Порт TLS не может быть 0"                                     TLS on
//   "Порт TLS не должен совпадать с портом MQTT" / "... WebSocket"  TLS on
//   "Порт WebSocket TLS не должен совпадать с портом MQTT" / "... WebSocket" / "... TLS"
//                                                                  TLS and secure WebSocket on
//   "Для TLS необходимо указать certfile и keyfile"                TLS on
//   "Для verify_peer необходимо указать cacertfile"                TLS and verify_peer on
//   "Пользователь '{name}' указан в users более одного раза"       the first name two accounts hold
//   "При включённой авторизации нужен хотя бы один активный пользователь с паролем"
// Warnings, after the errors:
//   the secure WebSocket listener is on without TLS (it cannot run);
//   the bridge is on without any topic (no bridge is made);
//   each enabled account that is skipped (accounts.hpp), in settings order.
//
// Only enabled listeners take part in the port checks: a port of a listener
// that is off may be anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"

namespace vantrel::config {

enum class IssueLevel : std::uint8_t { Error, Warning };

struct SettingsIssue {
    IssueLevel level;
    std::string text;

    bool operator==(const SettingsIssue&) const = default;
};

std::vector<SettingsIssue> check_settings(const StandaloneBrokerConfig& settings);

// The text of the first error among `issues`, or none: what refuses a start.
std::optional<std::string> first_error(const std::vector<SettingsIssue>& issues);

}  // namespace vantrel::config
