// The clock and the local time zone.
#pragma once

#include <cstdint>

#include "common/instant.hpp"

namespace mf::platform {

struct WallTime {
  int64_t seconds = 0;  // since the Unix epoch
  int32_t nanos = 0;    // 0..999'999'999
};

// The current time.
WallTime now();

// The local zone's offset from UTC, in seconds east of Greenwich, at the given
// instant, as the operating system's zone rules give it (daylight saving included).
int32_t utcOffsetSeconds(int64_t unixSeconds);

// The system clock as an instant in the local zone: the program's real Clock.
Instant systemNow();

}  // namespace mf::platform
