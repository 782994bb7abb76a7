#pragma once
// Log lines are one line each, whatever a client sends: every control
// character in an event's text (message and field values, which carry client
// identifiers, user names, topics and peer-supplied errors) is written as an
// escape, so no value can end a line, start a forged one or drive the
// terminal.
//
//   escape_controls("a\nb")       == "a\\nb"
//   escape_controls("\x1b[31m")   == "\\x1b[31m"
//   escape_controls("caf\xc3\xa9") unchanged (UTF-8 is kept)
//
// \n, \r and \t keep their short forms; any other C0 control, DEL and the C1
// controls (U+0080 to U+009F, which some terminals obey) become \xNN per byte.
// A backslash is kept as it is.

#include <string>
#include <string_view>

namespace quenlo::log {

std::string escape_controls(std::string_view text);

// True when escape_controls would change the text.
bool has_controls(std::string_view text);

}  // namespace quenlo::log
