/*
 * Serves the standard system and steady clocks through one shared, stateless object.
 */
#include "internal/base/clock.h"

namespace ostrel::base {

namespace {
class RealClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  // Built on first call, so other static initializers can use it.
  static const RealClock clock;
  return clock;
}

}  // namespace ostrel::base
