// The combat-log minute index: for every combat log of the game's Logs folder written to in the
// last 48 hours, the byte offset at which each new minute of log time begins, so that the lines
// of a duel's few minutes can be cut out of logs that hold hours of play.
//
//   detail::logIndex idx(gameDir + "/Logs");
//   idx.startBuild(ctx, now);               // the first build, on a task of its own
//   if (idx.ready()) {                      // built, and no build running
//     idx.refresh(ctx, now);                // only the bytes the logs gained are read
//     auto [lines, reaches] = idx.cut(from, to, {meGUID, themGUID});
//   }
//
// Cost: a refresh reads each log from where the last one stopped, at most a pass's limit of it
// (32 MiB unless the index was made with another), through a 64 KiB buffer, and dates a line
// only when its date, hour and minute text differ from the last dated line's; a log with more
// to read is read on by the next refresh, and a build refreshes until every log is caught up.
// A stretch of more than 64 KiB without a line end (a sparse file, the NUL bytes a power loss
// leaves) is skipped up to its line end (a sparse file's hole without reading it), over as many
// refreshes as it takes, and never read again. The marks take 16 bytes per minute of log. A cut
// reads each covering log from the last mark not after the window's start up to 60 s past its
// end.
// Lifetime: memory only; the index starts empty at every run. Destroying it cancels a running
// build and waits for it.
// Threads: refresh and cut hold the index's own lock for their whole run (a leaf: nothing else is
// locked under it); startBuild runs at most one build task at a time. Any thread may call any of
// these.
// Errors: none are reported. A log that can't be opened, positioned or read keeps what was
// indexed of it, or gives no lines; a file whose size or time can't be read drops out; a folder
// that can't be listed empties the index. A log none of whose lines has a time stamp that reads
// (so no duel can be matched to it) is logged as a warning, once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/folder.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/desktop/logs/dating.h"
#include "internal/desktop/logs/growing_file.h"

namespace ostrel::desktop::detail {

// Logs last written longer ago than this drop out of the index.
inline constexpr std::chrono::hours kIndexKeep{48};
// The read buffer of an extension; a longer line is skipped.
inline constexpr size_t kIndexBuffer = 64 << 10;
// The most one refresh reads of one log (tests make it smaller; never below kIndexBuffer).
inline constexpr int64_t kIndexPass = 32ll << 20;
// The longest line a cut reads; a longer one ends the reading of that log.
inline constexpr size_t kCutMaxLine = 1 << 20;
// A cut stops at the first line dated this long after the window's end.
inline constexpr std::chrono::seconds kCutOverrun{60};

// The first dated line of one minute of log time.
struct minuteMark {
  int64_t minute = 0;  // Unix seconds / 60
  int64_t offset = 0;  // the line's byte offset in the log
  friend bool operator==(const minuteMark&, const minuteMark&) = default;
};

// One indexed combat log.
struct indexedLog {
  std::string path;
  // The Logs folder held, in which the log is opened by its name under the link rule.
  std::shared_ptr<const base::Folder> folder;
  int64_t size = 0;     // bytes indexed: just past the last complete line read
  filePlace place;      // where reading goes on: size, or past it by a line skipped (or inside one)
  bool behind = false;  // the last extension stopped at its limit: more may be left to read
  int64_t lastRead = 0;             // bytes the last refresh read of it (its last long line twice)
  std::vector<minuteMark> minutes;  // minutes strictly increasing
  base::WallTime first{};           // the first dated line's time; zero until one is read
  base::WallTime last{};       // the latest time of the last line (over 24 bytes) of an extension
  lineDating dating;           // the lines indexed and how many had no time stamp that reads
  bool undatedWarned = false;  // said once that none of its lines dates

  // Indexes what the log gained since place, at most `most` bytes of it (behind tells whether
  // the limit ended it). Stops early, at a line end, when ctx ends; false then.
  bool extend(const base::Context& ctx, int64_t most);
  // The lines dated from..to (ends included) that hold one of the needles, without line ends.
  std::vector<std::string> read(base::WallTime from, base::WallTime to,
                                std::span<const std::string> needles) const;
};

// What a cut gives.
struct cutLines {
  std::vector<std::string> lines;
  bool reaches = false;  // some log's last line is dated at or after the window's end
};

class logIndex {
 public:
  // log (may be null) is told once of each log none of whose lines dates. passMost: the most one
  // refresh reads of one log (at least kIndexBuffer). held: the folder at dir, held (below the
  // game folder held), through which each log is looked at and opened by its name under the link
  // rule; null: the folder at dir, opened anew at each refresh (Folder::OpenShared).
  explicit logIndex(std::string dir, std::shared_ptr<const base::Logger> log = nullptr,
                    int64_t passMost = kIndexPass,
                    std::shared_ptr<const base::Folder> held = nullptr);
  ~logIndex();
  logIndex(const logIndex&) = delete;
  logIndex& operator=(const logIndex&) = delete;

  // Built at least once, and no build running.
  bool ready() const { return built_.load() && !building_.load(); }
  bool building() const { return building_.load(); }
  // Starts one build task unless one runs already: refreshes with now until no log has more to
  // read. The task ends early, leaving built unset, when parent ends; the next build goes on
  // from where it stopped.
  void startBuild(const base::Context& parent, base::WallTime now);
  // Waits for a running build to end.
  void waitBuild();
  // Brings the entries up to date with the folder, on the calling thread, going at most
  // passMost bytes further into each log. Sets built unless ctx ended during it. Whether some
  // log stopped at that limit (and may have more to read).
  bool refresh(const base::Context& ctx, base::WallTime now) EXCLUDES(mu_);
  // The lines of from..to that hold one of the needles, out of every indexed log, earliest log
  // first.
  cutLines cut(base::WallTime from, base::WallTime to, std::span<const std::string> needles) const
      EXCLUDES(mu_);

  const std::string& dir() const { return dir_; }
  // Whether folder is the very folder the index was given to hold (the same device and inode);
  // false for an index of a path.
  bool holds(const base::Folder& folder) const;
  // A copy of the entries (tests and the benchmark).
  std::map<std::string, indexedLog> entries() const;

 private:
  friend class LogIndexTest;  // holds mu_ to show what a build does while the lock is taken

  // refresh under the lock; the logs that turned out to date no line go to undated.
  bool refreshLocked(const base::Context& ctx, base::WallTime now,
                     std::vector<std::pair<std::string, lineDating>>& undated) EXCLUDES(mu_);

  const std::string dir_;
  const std::shared_ptr<const base::Folder> held_;
  const std::shared_ptr<const base::Logger> log_;
  const int64_t passMost_;
  mutable base::Mutex mu_;  // leaf: held for the whole of refresh and cut; guards files_
  std::map<std::string, indexedLog> files_ GUARDED_BY(mu_);
  std::atomic<bool> built_{false};
  std::atomic<bool> building_{false};

  base::Mutex taskMu_;  // leaf: guards th_ and taskCtx_ (never held with mu_)
  std::thread th_ GUARDED_BY(taskMu_);
  std::optional<base::Context> taskCtx_ GUARDED_BY(taskMu_);
};

}  // namespace ostrel::desktop::detail
