#pragma once
// The interface draws and reads the terminal through the terminal layer
// (term: terminal, input, cells, layout, widgets, rendering, text widths),
// which knows nothing of the application; its names are used unqualified here.

namespace vantrel::term {}

namespace vantrel::tui {
using namespace vantrel::term;  // NOLINT(google-build-using-namespace)
}  // namespace vantrel::tui
