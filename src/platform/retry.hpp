// Retrying with exponential back-off: the first try at once, then gaps that
// grow by a factor up to a cap, and no try started later than a time limit
// after the first. The clock and the sleep are handed in (a WaitClock), so
// that a test can run the whole schedule without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace mf::platform {

// A monotonic clock and a way to sleep until one of its instants. Either
// function left empty means the system's steady clock or sleep.
struct WaitClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  std::function<void(TimePoint)> sleepUntil;
};

struct Backoff {
  std::chrono::nanoseconds initialGap;  // between the first and the second try
  double factor;                        // each gap is the last one times this
  std::chrono::nanoseconds maxGap;      // no gap is longer
  std::chrono::nanoseconds total;       // no try starts later than this after the first
};

class Retry {
 public:
  // Starts the sequence now.
  explicit Retry(const Backoff& backoff, WaitClock clock = {});

  // False once the sequence is over; otherwise waits for the next try's start
  // and returns true. The first call returns true at once; a try that took
  // longer than its gap is followed at once.
  bool next();
  // Whether another try will follow the current one.
  bool more() const;

 private:
  using TimePoint = WaitClock::TimePoint;
  TimePoint scheduled() const;

  Backoff backoff_;
  WaitClock clock_;
  TimePoint begin_;
  TimePoint lastStart_;
  double gapNanos_;
  bool started_ = false;
  bool over_ = false;
};

}  // namespace mf::platform
