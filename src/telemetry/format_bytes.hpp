#pragma once
// A byte count for people: "512B", "1.5K", "1024.0K", "3.2M", "1.0G" (units of
// 1024, one decimal, no blank before the unit). Used by the console's stats
// line and the terminal interface's Info tab.

#include <cstdint>
#include <string>

namespace vantrel::telemetry {

std::string format_bytes(std::uint64_t bytes);

}  // namespace vantrel::telemetry
