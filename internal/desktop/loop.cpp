// The main loop of tray mode: its three tickers (sync, public log, housekeeping), what each
// wake-up runs and logs, the restore loop beside it, and the stop on the context's end.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/loop_internal.h"
#include "internal/desktop/tidy_internal.h"
#include "internal/platform/folderwatch.h"

namespace ostrel::desktop {
namespace detail {

namespace {

class steadyTimer final : public loopTimer {
 public:
  base::MonoTime now() override { return std::chrono::steady_clock::now(); }
  bool waitUntil(const base::Context& ctx, base::MonoTime t) override {
    auto left = t - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return !ctx.Done();
    return ctx.Sleep(left);
  }
};

// One ticker as the loop sees it. Once due it holds one tick until the loop takes it; the ticks
// that fall meanwhile are dropped, and the schedule keeps its phase (as a ticker channel with
// room for one tick does).
struct ticker {
  std::chrono::nanoseconds every;
  base::MonoTime next;
  bool ready = false;

  void poll(base::MonoTime now) {
    if (now < next) return;
    ready = true;
    auto behind = now - next;
    next += every * (1 + behind / every);
  }
};

std::chrono::nanoseconds atLeast(std::chrono::nanoseconds d) {
  return std::max<std::chrono::nanoseconds>(d, kMinLoopInterval);
}

// The process's resident pages (/proc/self/statm); -1 when they can't be read.
[[maybe_unused]] long residentPages() {
  base::UniqueFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[128];
  auto n = base::ReadFully(fd.get(), buf, sizeof buf);
  if (!n || *n == 0) return -1;
  std::string_view text(buf, *n);
  size_t at = text.find(' ');  // the first field is the size, the second the resident pages
  if (at == std::string_view::npos) return -1;
  long pages = -1;
  std::from_chars(text.data() + at + 1, text.data() + text.size(), pages);
  return pages;
}

// Gives the allocator's free memory back to the system after a step that grew the process. A
// pass, a log check or a restore build touches tens of megabytes for a moment (saved files read,
// answers decoded, outputs built), and glibc keeps what was freed, so an idle tray would hold
// the high-water mark of every step. The trim walks the free lists and gives back each free
// page (a few milliseconds for a heap of tens of megabytes, even when nothing is left to give),
// so it runs only when the resident size grew by kTrimAfter since the last one: the idle passes
// every few seconds grow nothing. Called from the loop's and the restore's tasks.
//
// Not under AddressSanitizer (g++ tells it by __SANITIZE_ADDRESS__, clang by __has_feature): its
// allocator takes the place of glibc's, so glibc's heap is never set up by a first malloc, and the
// trim would set it up itself, unguarded, from whichever task comes first; two tasks at once
// crashed there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_ADDRESS_SANITIZER
#endif
#endif
void giveBackFreeMemory() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(OSTREL_ADDRESS_SANITIZER)
  constexpr long kTrimAfter = (2 << 20) / 4096;  // pages of 4 KiB
  static std::atomic<long> afterLast{0};         // resident pages after the last trim
  long now = residentPages();
  if (now >= 0 && now - afterLast.load() < kTrimAfter) return;
  malloc_trim(0);
  afterLast = residentPages();
#endif
}

}  // namespace

loopTimer& systemTimer() {
  static steadyTimer t;
  return t;
}

void runLoop(const base::Context& ctx, loopTimer& timer, loopIntervals every,
             const loopSteps& steps) {
  every.sync = atLeast(every.sync);
  every.log = atLeast(every.log);
  every.housekeep = atLeast(every.housekeep);
  const base::MonoTime start = timer.now();
  enum { kSync, kLog, kHouse };
  std::array<ticker, 3> tick{ticker{every.sync, start + every.sync},
                             ticker{every.log, start + every.log},
                             ticker{every.housekeep, start + every.housekeep}};
  // When the log check is due by its own interval: 30 s after a sending pass may bring it
  // forward, but however often passes send, never later than this.
  base::MonoTime logDue = start + every.log;

  auto pass = [&] {
    if (ctx.Done()) return;
    if (!steps.pass()) return;
    base::MonoTime soon = timer.now() + kLogAfterSend;
    tick[kLog].next = std::min(soon, logDue);
  };

  steps.checkLog();
  if (ctx.Done()) return;
  steps.housekeep();
  pass();

  // When several tickers are due at once, none has priority: they are taken in turn, starting
  // after the one taken last, so none waits behind the others twice.
  size_t turn = 0;
  while (!ctx.Done()) {
    base::MonoTime now = timer.now();
    for (ticker& t : tick) t.poll(now);
    int picked = -1;
    for (size_t i = 0; i < tick.size(); ++i) {
      size_t k = (turn + i) % tick.size();
      if (tick[k].ready) {
        picked = static_cast<int>(k);
        break;
      }
    }
    if (picked < 0) {
      base::MonoTime wake = std::min({tick[0].next, tick[1].next, tick[2].next});
      timer.waitUntil(ctx, wake);
      continue;
    }
    tick[picked].ready = false;
    turn = static_cast<size_t>(picked) + 1;
    switch (picked) {
      case kSync:
        pass();
        break;
      case kLog:
        steps.checkLog();
        logDue = timer.now() + every.log;
        tick[kLog].next = logDue;
        tick[kLog].ready = false;
        pass();
        break;
      case kHouse:
        steps.housekeep();
        pass();
        break;
    }
  }
}

}  // namespace detail

void App::Impl::housekeep(const base::Context& ctx) {
  if (ctx.Done()) return;
  statusDesk.refreshAccounts(ctx);
  updates.updateStep(ctx);
  if (ctx.Done()) return;
  // The tidying runs on its own task under the loop's context, so the stop cancels it too.
  combat.tidyCombatLogsIfOn(ctx);
}

void App::Impl::runRestore(const base::Context& ctx) {
  int loggedSkips = -1;
  std::string lastErr;  // the text of the last failure logged; empty after an Update that worked
  // Update runs on a tick only when it may find something new: a watched folder changed, the
  // watch set is not complete (then at every tick), the last Update failed, or the safety scan
  // is due (every restoreRescan: kRestoreRescan but in tests). The watch set is the folders the
  // last scan depended on; when a folder came or went, or the scan's folders changed, it is
  // renewed after that Update, and the next tick looks once more, since the new folders were
  // watched only after the scan had read them. While the watch is complete and nothing is
  // pending, the loop waits on it instead of ticking (each wake-up costs more than the look).
  platform::FolderWatch watch;
  // Ends a wait on the watch when the context ends; without it the loop never waits there.
  std::function<void()> wake = restoreWatch ? watch.Waker() : nullptr;
  std::shared_ptr<void> hook = wake ? ctx.OnDone(wake) : nullptr;
  std::vector<std::string> watched;  // the folders the watch set was made from
  bool watching = false;             // the watch set covers all of them
  bool look = true;                  // Update at the next tick whatever the watch says
  base::MonoTime next = std::chrono::steady_clock::now();
  base::MonoTime rescan = next + restoreRescan;  // when the safety scan is due
  while (!ctx.Done()) {
    base::MonoTime now = std::chrono::steady_clock::now();
    platform::FolderWatch::Changes seen = watch.Drain();
    const bool due = now >= rescan;
    if (due) rescan = now + restoreRescan;
    if (look || !watching || seen.any || due) {
      look = false;
      restore::UpdateResult r;
      std::vector<std::string> folders;
      {
        base::MutexLock l(restoreMu);
        r = restorer.Update();
        if (restoreWatch) folders = restorer.WatchFolders();
      }
      ++restoreUpdates;
      if (r.Value().changed) detail::giveBackFreeMemory();
      if (!r.Err()) lastErr.clear();
      if (r.Value().changed) statusDesk.recordRestore(r.Value().report);
      if (r.Err() && leftAlone(base::JoinPath(cfg.GameDir, restore::kFolder), *r.Err())) {
        // Logged once; a change in the watched folders (the link removed) or the safety scan
        // looks again.
      } else if (r.Err()) {
        // Logged when its text changes: a failure that stays (a folder that can't be written)
        // would otherwise add a line at every tick.
        if (std::string text = r.Err()->Text(); text != lastErr) {
          log->Error("restore failed", {{"err", *r.Err()}});
          lastErr = std::move(text);
        }
        look = true;  // a failed Update is done again in full at the next tick
      } else if (r.Value().changed) {
        int skipped = static_cast<int>(r.Value().report.Skipped.size());
        log->Info("restore updated", {{"accounts", r.Value().report.Accounts},
                                      {"characters", r.Value().report.Characters},
                                      {"files", r.Value().report.Files},
                                      {"skipped", skipped}});
        if (skipped != loggedSkips) {
          for (const std::string& why : r.Value().report.Skipped)
            log->Warn("not restored", {{"why", why}});
          loggedSkips = skipped;
        }
      }
      // An incomplete set (no inotify, the watch limit reached, no game folder yet) is tried
      // again with each safety scan; until then every tick scans.
      if (restoreWatch && !folders.empty() &&
          (seen.folders || folders != watched || (!watching && due))) {
        watching = watch.Watch(folders).has_value();
        watched = std::move(folders);
        look = true;
      }
    }
    now = std::chrono::steady_clock::now();
    if (watching && !look && wake) {
      // Nothing to look at until a watched folder changes: sleep on the watch up to the safety
      // scan rather than waking at every tick for nothing. A change is taken at the tick after
      // its first event, so that one Update sees a burst of writes (a game save) whole.
      if (!watch.Wait(rescan - now)) continue;  // the safety scan is due
      if (ctx.Done()) return;
      now = std::chrono::steady_clock::now();
      next = now + detail::kRestoreEvery;
    } else {
      // One look per tick; ticks missed during a long pass are dropped.
      next += detail::kRestoreEvery;
      if (next <= now) next += detail::kRestoreEvery * (1 + (now - next) / detail::kRestoreEvery);
    }
    if (!ctx.Sleep(next - now)) return;
  }
}

void App::Run(const base::Context& ctx, std::chrono::nanoseconds syncEvery,
              std::chrono::nanoseconds logEvery) {
  Impl& s = *impl_;
  std::thread restoreTask;
  if (s.cfg.Restore && !s.cfg.GameDir.empty())
    restoreTask = std::thread([&s, ctx] { s.runRestore(ctx); });

  // What failed in the last pass error logged (apiclient::FailureKey, so a timing in libcurl's
  // text doesn't count as a new failure); empty after a clean pass.
  std::string lastErr;
  std::string lastWaiting;  // the accounts waiting for sign-in, as last logged
  detail::loopSteps steps;
  steps.checkLog = [&] {
    detail::checkAndLog(*this, ctx);
    detail::giveBackFreeMemory();
  };
  steps.housekeep = [&] { s.housekeep(ctx); };
  steps.pass = [&] {
    SyncResult r = SyncOnce(ctx);
    detail::giveBackFreeMemory();
    s.statusDesk.recordSync(r.Err(), r.Value());
    // The characters' folders walked here, on the loop's task, so that the tray's and the page's
    // snapshots seldom have to.
    s.statusDesk.renewPlayed();
    if (!r.Err()) {
      lastErr.clear();
    } else if (std::string key = apiclient::FailureKey(*r.Err()); key != lastErr && !ctx.Done()) {
      // A pass cut short by the stop is no upload failure worth a line.
      s.log->Error("upload failed; will retry", {{"err", *r.Err()}});
      lastErr = std::move(key);
    }
    std::string waiting;
    for (const std::string& name : r.Value().NeedsLogin)
      waiting += (waiting.empty() ? "" : ", ") + name;
    if (waiting != lastWaiting) {
      if (!waiting.empty()) s.log->Info("waiting for sign-in", {{"accounts", waiting}});
      lastWaiting = std::move(waiting);
    }
    const Report& rep = r.Value();
    if (rep.Sent <= 0) return false;
    s.log->Info("uploaded", {{"sent", rep.Sent},
                             {"accepted", rep.Accepted},
                             {"duplicates", rep.Duplicates},
                             {"conflicts", rep.Conflicts},
                             {"rejected", rep.Rejected}});
    return true;
  };
  s.progress("checking the public log, the accounts and updates");
  detail::runLoop(ctx, s.timer ? *s.timer : detail::systemTimer(), {syncEvery, logEvery}, steps);

  // How far the combat logs were dealt with is kept (the minutes still open go with the next
  // run, which reads on); the link addon learns that the program stopped; then the loop's own
  // tasks end with it.
  s.combat.saveMarksAtStop();
  s.links.writeStopped();
  if (restoreTask.joinable()) restoreTask.join();
  s.combat.tidyTask.stop();
}

}  // namespace ostrel::desktop
