#pragma once
// The four date and time forms, checked and kept as written:
//
//   1979-05-27T07:32:00Z   1979-05-27 07:32:00.999-07:00   offset date-time
//   1979-05-27T07:32                                       local date-time
//   1979-05-27                                             local date
//   07:32:00.5   07:32                                     local time
//
// The date and the time meet at 'T', 't' or a space; seconds may be left out
// (then a fraction may not follow); an offset is 'Z', 'z' or ±HH:MM. Fields are
// checked against the calendar (29 February only in a leap year) and the clock
// (second 60 for a leap second).

#include "toml/cursor.hpp"

namespace quenlo::toml {

// True when a date ("1979-") or a time ("07:") begins at the cursor.
bool date_time_starts(const Cursor& c);

// The cursor stands where date_time_starts saw one begin.
ParseResult<Value> read_date_time(Cursor& c);

}  // namespace quenlo::toml
