#include <windows.h>

#include "platform/clock.hpp"

namespace mf::platform {

namespace {
constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
}

WallTime now() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kEpochDiff100ns;
  return {t / 10000000, static_cast<int32_t>(t % 10000000 * 100)};
}

int32_t utcOffsetSeconds(int64_t unixSeconds) {
  // Convert the instant to local time with the zone's rules for its year and
  // take the difference. (SystemTimeToTzSpecificLocalTimeEx does the same in
  // one call, but Wine does not implement it.)
  const int64_t ft100 = unixSeconds * 10000000 + kEpochDiff100ns;
  FILETIME ft{static_cast<DWORD>(ft100), static_cast<DWORD>(ft100 >> 32)};
  SYSTEMTIME utc, local;
  if (!::FileTimeToSystemTime(&ft, &utc)) return 0;
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
  TIME_ZONE_INFORMATION rules{};
  if (!::GetTimeZoneInformationForYear(utc.wYear, &zone, &rules)) return 0;
  if (!::SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) return 0;
  FILETIME lft;
  if (!::SystemTimeToFileTime(&local, &lft)) return 0;
  const int64_t l100 = static_cast<int64_t>(lft.dwHighDateTime) << 32 | lft.dwLowDateTime;
  return static_cast<int32_t>((l100 - ft100) / 10000000);
}

}  // namespace mf::platform
