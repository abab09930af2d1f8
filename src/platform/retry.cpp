/*
 * Paces the tries of a retried operation against a time limit counted from construction. next()
 * measures a gap from the previous try's start, not its end, and checks the limit before and after
 * sleeping. Once a check fails, over_ stays set and ends the sequence for next() and more() alike.
 */
#include "platform/retry.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace mf::platform {

Retry::Retry(const Backoff& backoff, WaitClock clock) : backoff_(backoff), clock_(std::move(clock)) {
  if (!clock_.now) clock_.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock_.sleepUntil) clock_.sleepUntil = [](TimePoint t) { std::this_thread::sleep_until(t); };
  begin_ = clock_.now();
  lastStart_ = begin_;
  gapNanos_ = static_cast<double>(backoff_.initialGap.count());
}

Retry::TimePoint Retry::scheduled() const {
  return lastStart_ + std::chrono::nanoseconds(static_cast<int64_t>(gapNanos_));
}

bool Retry::more() const {
  return !over_ && (!started_ || (backoff_.total.count() > 0 && scheduled() <= begin_ + backoff_.total));
}

bool Retry::next() {
  if (over_) return false;
  if (!started_) {
    started_ = true;
    lastStart_ = clock_.now();
    return true;
  }
  const auto at = scheduled();
  if (at > begin_ + backoff_.total) {
    over_ = true;
    return false;
  }
  if (clock_.now() < at) clock_.sleepUntil(at);
  // Read again because a sleep can end late, even past the limit.
  const auto start = clock_.now();
  if (start > begin_ + backoff_.total) {
    over_ = true;
    return false;
  }
  lastStart_ = start;
  // Grown after use: 100 ms, factor 2 and cap 300 ms give gaps of 100, 200, 300, 300 ms.
  gapNanos_ = std::min(gapNanos_ * backoff_.factor, static_cast<double>(backoff_.maxGap.count()));
  return true;
}

}  // namespace mf::platform
