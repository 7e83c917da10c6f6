// The main loop's schedule and timer (loop.cpp).
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/desktop/desktop.h"

namespace ostrel::desktop::detail {

inline constexpr std::chrono::minutes kHousekeepEvery{5};
// After a pass that sent records the public log is checked this much later (never later than
// its own interval would have it).
inline constexpr std::chrono::seconds kLogAfterSend{30};
inline constexpr std::chrono::milliseconds kRestoreEvery{50};
// The restore loop scans at the tick after a watched folder changed, and also this often
// whatever the watch says: on a network share or a FUSE mount, inotify does not see
// writes made on another machine or through another path, and the game saves when a character
// logs out, so a copy at most this old is still there well before that character can log in
// again. A scan this seldom costs a fortieth of scanning at every tick.
inline constexpr std::chrono::seconds kRestoreRescan{2};
// Intervals shorter than this are taken as this (a zero or negative one would spin).
inline constexpr std::chrono::milliseconds kMinLoopInterval{1};
// How long Status may show the characters' last-played times of an earlier walk of their folders.
inline constexpr std::chrono::seconds kPlayedFresh{10};

// The time the main loop schedules by: a monotonic reading and a wait for a point of it. Tests
// put in one whose time moves only when told to (or jumps to each wait's end).
class loopTimer {
 public:
  virtual ~loopTimer() = default;
  virtual base::MonoTime now() = 0;
  // Returns once now() >= t (true) or the context ended (false).
  virtual bool waitUntil(const base::Context& ctx, base::MonoTime t) = 0;
};
// The steady clock with the context's own wait.
loopTimer& systemTimer();

// What one wake-up of the main loop runs. pass returns whether it sent records.
struct loopSteps {
  std::function<void()> checkLog;
  std::function<void()> housekeep;
  std::function<bool()> pass;
};
struct loopIntervals {
  std::chrono::nanoseconds sync;
  std::chrono::nanoseconds log;
  std::chrono::nanoseconds housekeep = kHousekeepEvery;
};
// The schedule of the main loop: checkLog, housekeep and pass once at start, then until the
// context ends, one step per due ticker (housekeep or checkLog, each followed by a pass, or a
// pass alone), at most one waiting tick per ticker however long a step takes.
void runLoop(const base::Context& ctx, loopTimer& timer, loopIntervals every,
             const loopSteps& steps);
// One public-log check recorded for the snapshot and logged; nothing without a checker.
void checkAndLog(App& app, const base::Context& ctx);

}  // namespace ostrel::desktop::detail
