#pragma once
// Modes this build does not have yet. Each answers with one clear error text (printed
// after "Error: ", exit code 1) and does nothing else.

#include <string_view>

namespace vantrel::cli {

inline constexpr std::string_view kTuiUnavailable = "Терминальный интерфейс пока недоступен в этой сборке";

}  // namespace vantrel::cli
