#pragma once
// Modes that cannot run here. Each answers with one clear error text (printed
// after "Error: ", exit code 1) and does nothing else.

#include <string_view>

namespace vantrel::cli {

// "--tui" or "--attach" while standard input or output is no terminal.
inline constexpr std::string_view kTuiNeedsTerminal =
    "Терминальному интерфейсу нужен терминал на стандартном вводе и выводе";

}  // namespace vantrel::cli
