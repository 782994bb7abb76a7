/*
 * Renders an AppError as text in two forms, the debug form for the program's error line and the
 * plain one for people. Each method visits the variant with an overload for each kind of error it
 * can hold.
 */
#include "error/app_error.hpp"

#include <fmt/format.h>

namespace vantrel::error {

std::string debug_quoted(std::string_view text) { return fmt::format("{:?}", text); }

std::string AppError::debug_form() const {
    struct Visitor {
        std::string operator()(const std::string& text) const { return debug_quoted(text); }
        std::string operator()(const quenlo::MqttError& e) const { return e.debug_string(); }
        std::string operator()(const std::error_code& e) const {
            // Doubled braces print as single ones, and {:?} quotes and escapes the message as
            // debug_quoted does.
            return fmt::format("Os {{ code: {}, message: {:?} }}", e.value(), e.message());
        }
    };
    return std::visit(Visitor{}, value_);
}

std::string AppError::display() const {
    struct Visitor {
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(const quenlo::MqttError& e) const { return e.to_string(); }
        std::string operator()(const std::error_code& e) const { return e.message(); }
    };
    return std::visit(Visitor{}, value_);
}

}  // namespace vantrel::error
