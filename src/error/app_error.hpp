#pragma once
// What the program's modes fail with: one of the application's own texts, an engine error
// (from a configuration check or a broker run) or an operating-system error. The program
// entry prints its debug form after "Error: ", so each kind keeps the form it has
// elsewhere:
//
//   AppError("Неизвестный аргумент: -x").debug_form()           ->  "Неизвестный аргумент: -x"  (quoted)
//   AppError(MqttError::configuration("bad")).debug_form()      ->  Configuration("bad")
//   AppError(std::error_code(ENOENT, system_category())).debug_form()
//                                                               ->  Os { code: 2, message: "No such file or directory" }

#include "error/mqtt_error.hpp"

#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace vantrel::error {

class AppError {
public:
    AppError(std::string text) : value_(std::move(text)) {}
    AppError(const char* text) : value_(std::string(text)) {}
    AppError(quenlo::MqttError error) : value_(std::move(error)) {}
    AppError(std::error_code error) : value_(error) {}

    // A text: enclosed in double quotes, with quote, backslash and control characters
    // escaped and everything else (Cyrillic included) as it is.
    std::string debug_form() const;
    // The plain text, as a person reads it (the display text of an engine error).
    std::string display() const;

    const std::string* text() const { return std::get_if<std::string>(&value_); }
    const quenlo::MqttError* engine() const { return std::get_if<quenlo::MqttError>(&value_); }
    const std::error_code* system() const { return std::get_if<std::error_code>(&value_); }

    bool operator==(const AppError&) const = default;

private:
    std::variant<std::string, quenlo::MqttError, std::error_code> value_;
};

template <typename T>
using AppResult = std::expected<T, AppError>;

// The debug form of a text alone, as AppError prints it.
std::string debug_quoted(std::string_view text);

}  // namespace vantrel::error
