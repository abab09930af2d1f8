/*
 * Reads the wall clock and the local zone's offset through POSIX calls.
 */
#include <time.h>

#include "platform/clock.hpp"

namespace mf::platform {

WallTime now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

// tzset comes first because localtime_r is not required to pick up the TZ setting itself.
int32_t utcOffsetSeconds(int64_t unixSeconds) {
  ::tzset();
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace mf::platform
