#pragma once
// The MQTT rule for UTF-8 strings: well-formed UTF-8 (no overlong forms, no
// surrogates U+D800..U+DFFF, nothing above U+10FFFF) and no U+0000
// [MQTT-1.5.4-1, MQTT-1.5.4-2].

#include <string_view>

#include "error/mqtt_error.hpp"

namespace quenlo::codec {

// MalformedPacket "Invalid UTF-8 string" or "UTF-8 string contains a null
// character" when the text breaks the rule.
Result<void> check_mqtt_utf8(std::string_view text);
inline bool is_valid_mqtt_utf8(std::string_view text) { return check_mqtt_utf8(text).has_value(); }

}  // namespace quenlo::codec
