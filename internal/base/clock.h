// Injectable clocks: the wall clock (for times that are stored or sent) and a monotonic clock
// (for back-offs and intervals). Tests use FakeClock and move time by hand.
#pragma once

#include <atomic>
#include <chrono>

#include "internal/base/mutex.h"

namespace ostrel::base {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Mono() const = 0;
};

// The real clocks.
const Clock& SystemClock();

// A clock that moves only when told to. Both readings advance together.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1700000000)))
      : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}
  WallTime Now() const override {
    MutexLock l(mu_);
    return wall_;
  }
  MonoTime Mono() const override {
    MutexLock l(mu_);
    return mono_;
  }
  void Advance(std::chrono::nanoseconds d) {
    MutexLock l(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }
  void SetWall(WallTime t) {
    MutexLock l(mu_);
    wall_ = t;
  }

 private:
  mutable Mutex mu_;
  WallTime wall_ GUARDED_BY(mu_);
  MonoTime mono_ GUARDED_BY(mu_);
};

// Unix seconds, milliseconds and nanoseconds of a wall time.
inline int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline WallTime FromUnixSeconds(int64_t s) { return WallTime(std::chrono::seconds(s)); }

}  // namespace ostrel::base
