#pragma once
// Copying a text to the clipboard through the terminal: the OSC 52 sequence
// ESC "]52;c;" base64(text) BEL on standard output. A terminal without OSC 52
// ignores or shows it; nothing tells the program which. Used for generated
// device keys in the terminal interface.

#include <ostream>
#include <string>
#include <string_view>

namespace vantrel::console_cmd {

// The sequence itself: osc52("abc") == "\x1b]52;c;YWJj\x07".
std::string osc52(std::string_view text);

// Writes the sequence to standard output and flushes; errors are ignored.
void copy_to_clipboard(std::string_view text);

}  // namespace vantrel::console_cmd
