/*
 * Pairs one clock reading with the local offset at that same second.
 */
#include "platform/clock.hpp"

namespace mf::platform {

Instant systemNow() {
  const WallTime w = now();
  return {w.seconds, w.nanos, utcOffsetSeconds(w.seconds)};
}

}  // namespace mf::platform
