#pragma once

#include <cstdint>

namespace kt {

// A day of the proleptic Gregorian calendar (the year 0 is 1 BC).
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The day `days` after 1970-01-01 (before it, when negative), for any count a date in seconds
// can reach. Howard Hinnant's civil_from_days.
CivilDate civilFromDays(std::int64_t days);

}  // namespace kt
