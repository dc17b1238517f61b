// One day of a weekly schedule, as the schedule-carrying command classes
// take and return it.
#pragma once

#include <cstdint>

struct DATA_TIME_S {
  int32_t nDay;     // 0..6; which weekday an index denotes is the device's
  int32_t nEnable;  // nonzero: on. Schedules read from a device hold -1 or 0
  int32_t nTime;    // the day's time value; only its low 31 bits travel
};
