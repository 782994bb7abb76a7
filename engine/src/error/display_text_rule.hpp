#pragma once
// The one log rule that goes by an error's display text rather than by its
// kind: a few log lines choose between "finished" and "error" wording by
// whether the text says the connection was closed, whatever the kind. Code
// that decides what to do with an error uses its kind and IoCause instead
// (codec/normal_disconnect.hpp).

#include "error/mqtt_error.hpp"

namespace quenlo {

// True when the display text (to_string) contains "Connection closed".
bool display_says_connection_closed(const MqttError& e);

}  // namespace quenlo
