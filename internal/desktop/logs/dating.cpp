// Counting a combat log's undated lines, its one warning and the check of a log's head.
#include "internal/desktop/logs/dating.h"

#include <set>
#include <string>
#include <utility>

#include "internal/base/mutex.h"

#include "internal/combatlog/lines.h"
#include "internal/desktop/logs/growing_file.h"

namespace ostrel::desktop::detail {

// Raises undated alone: count() has already raised lines for the same line, and a direct caller
// must do so itself or the ratios go wrong.
void lineDating::noteUndated(std::string_view line) {
  undated++;
  if (!first.empty()) return;
  std::string_view stamp = line;
  if (auto cut = combatlog::cutLine(line)) stamp = cut->stamp;
  first.assign(stamp.substr(0, kUndatedShown));
}

std::optional<bool> lineDating::unreadableAfter(const lineDating& before) const {
  const int64_t read = lines - before.lines;
  // Also covers counts started afresh since `before` was taken, where the difference is negative.
  if (read <= 0) return std::nullopt;
  // With 100 dated lines before and 10 undated ones since, the first test holds (10 == 10) though
  // mostlyUndated() does not (20 > 110 is false).
  return undated - before.undated == read || mostlyUndated();
}

UnreadableLog lineDating::problem(std::string file) const {
  return {.File = std::move(file), .Lines = lines, .Unreadable = undated, .First = first};
}

namespace {
// The logs warned about; a leaf lock.
base::Mutex warnedMu;
std::set<std::string, std::less<>> warned GUARDED_BY(warnedMu);
}  // namespace

void warnUndated(const base::Logger& log, const std::string& file, const lineDating& d) {
  {
    // The insert picks the one caller that warns; the lock ends with this block, so it is not held
    // while logging.
    base::MutexLock l(warnedMu);
    if (!warned.insert(file).second) return;
  }
  log.Warn("combat log not read: its lines' time stamps are in a form this app doesn't know",
           {{"file", file}, {"lines", d.lines}, {"unreadable", d.undated}, {"first", d.first}});
}

namespace {

base::Result<lineDating> dateOpened(const logFile& f, const std::string& path, size_t most) {
  if (!f.ok()) {
    if (f.notRegular()) return base::Failf("{}: not a regular file", path);
    return base::Failf("{}: can't be opened", path);
  }
  lineDating d;
  filePlace at;
  lineReader reader;
  // All three limits are `most`, so one step takes the whole head; a line cut off at its end never
  // reaches the sink and is not counted as undated.
  readResult r = reader.read(f.fd(), at, {.most = int64_t(most), .line = most, .step = most},
                             [&](std::string_view lines, int64_t) {
                               for (size_t pos = 0;;) {
                                 size_t nl = lines.find('\n', pos);
                                 std::string_view line = lines.substr(
                                     pos, nl == std::string_view::npos ? nl : nl - pos);
                                 while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                                 d.count(line, combatlog::LineTime(line).has_value());
                                 // The run has no line feed after its last line, so finding none
                                 // means that line was just counted.
                                 if (nl == std::string_view::npos) return true;
                                 pos = nl + 1;
                               }
                             });
  if (r.failed) return base::Failf("{}: can't be read", path);
  return d;
}

}  // namespace

base::Result<lineDating> dateHead(const base::Folder& dir, const std::string& name, size_t most) {
  // The temporary logFile lives until the full expression ends, keeping the descriptor open
  // throughout the read.
  return dateOpened(logFile(dir, name), dir.PathOf(name), most);
}

}  // namespace ostrel::desktop::detail
