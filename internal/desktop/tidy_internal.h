// The tidying of old combat logs: zipping them and deleting the zipped ones, on a background
// task beside the sync passes (tidy.cpp; started by detail::combatLog, tidy_run.cpp).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/folder.h"
#include "internal/base/mutex.h"
#include "internal/desktop/tail_internal.h"

namespace ostrel::desktop::detail {

// The combat logs tidied: zipped, and old zips deleted.
struct tidyCounts {
  int zipped = 0;
  int deleted = 0;
};
// What was tidied, and the failures met on the way (the rest was tidied all the same).
using tidyResult = base::Partial<tidyCounts>;
// The logs in reading (those the tail has not finished) are left as they are.
// folder: the Logs folder's path as the tail names it; the folder itself is found from its path
// under the link rule, or given held (below the game folder held).
tidyResult tidyCombatLogs(const base::Context& ctx, const std::string& folder, int days,
                          base::WallTime now, const std::string& newest,
                          const std::vector<std::string>& reading = {});
tidyResult tidyCombatLogs(const base::Context& ctx, const base::Folder& logs, int days,
                          base::WallTime now, const std::string& newest,
                          const std::vector<std::string>& reading);
struct zipOptions {
  int level = 6;
  bool forceZip64 = false;  // write the entry in Zip64 form whatever its size
  int64_t failAfter = -1;   // tests: reading the log fails after this many bytes
};
// Zips the log `name` of the open folder logs into "<name without .txt>.zip" there (through the
// program's temporary, base::TempFile, which the start's clean-up knows), then removes the log:
// every file relative to the folder held, the log only a regular file of the player's, the zip with
// the log's mode and time.
base::Result<void> zipLog(const base::Context& ctx, const base::Folder& logs,
                          const std::string& name, base::WallTime mtime,
                          const zipOptions& opt = {});
// The same for a log named by its path (its folder opened by that path: the caller's choice).
base::Result<void> zipLog(const base::Context& ctx, const std::string& log, base::WallTime mtime,
                          const zipOptions& opt = {});
// The zip of the log at `log` written to `zip` (made, or written over), flushed and read back.
base::Result<void> writeZip(const base::Context& ctx, const std::string& log,
                            const std::string& zip, base::WallTime mtime,
                            const zipOptions& opt = {});

// tidy_zip.cpp: the time as a timespec; the zip of the log open at logFd (of status st, its entry
// named entry), written into zipFd (a file at zipPath, empty or not), flushed and read back.
struct timespec toTimespec(base::WallTime t);
base::Result<void> writeZipTo(const base::Context& ctx, int logFd, const struct stat& st,
                              const std::string& logPath, const std::string& entry, int zipFd,
                              const std::string& zipPath, base::WallTime mtime,
                              const zipOptions& opt);

// One background task at a time (the tidying): started unless one runs, cancelled and joined by
// stop() and at destruction.
class backgroundTask {
 public:
  backgroundTask() = default;
  backgroundTask(const backgroundTask&) = delete;
  backgroundTask& operator=(const backgroundTask&) = delete;
  ~backgroundTask() { stop(); }
  // False (and nothing started) while an earlier task still runs.
  bool start(const base::Context& parent, std::function<void(const base::Context&)> fn);
  // Waits for the running task, if any, to end by itself.
  void wait();
  // Cancels the running task and waits for it.
  void stop();
  bool running() const { return busy_.load(); }

 private:
  base::Mutex mu_;  // leaf: guards th_ and ctx_
  std::thread th_ GUARDED_BY(mu_);
  std::optional<base::Context> ctx_ GUARDED_BY(mu_);
  std::atomic<bool> busy_{false};
};

}  // namespace ostrel::desktop::detail
