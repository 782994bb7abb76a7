#pragma once
// What "--help" and "--version" print on standard output.

#include <string>

namespace vantrel::cli {

// The whole help text; every line, the last one included, ends with a line feed.
std::string help_text();
// "Vantrel (vantrel) <version> (by Tolvane)" and a line feed.
std::string version_line();

}  // namespace vantrel::cli
