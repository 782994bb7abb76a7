/*
 * Searches the rendered text with case, so rewording MqttError::to_string can change the answer.
 */
#include "error/display_text_rule.hpp"

namespace quenlo {

bool display_says_connection_closed(const MqttError& e) {
    return e.to_string().find("Connection closed") != std::string::npos;
}

}  // namespace quenlo
