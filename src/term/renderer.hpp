#pragma once
// Turns the difference between two frames into terminal output: cursor moves,
// 24-bit colour changes (SGR 38;2 / 48;2, 39 / 49 for the default) and the
// changed symbols. A frame of another size than the last is written whole after
// clearing the screen.
//
//   std::string out = render_diff(previous, next);   // write(1, out) and keep `next`
//
// The output never holds a control character other than the ESC sequences made
// here: a symbol that somehow holds one is written as U+FFFD.

#include <string>

#include "term/cell_buffer.hpp"

namespace vantrel::term {

std::string render_diff(const Buffer& previous, const Buffer& next);

}  // namespace vantrel::term
