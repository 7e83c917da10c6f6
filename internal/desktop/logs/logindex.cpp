// The combat-log minute index: its refresh over the Logs folder, the extension of one log by the
// bytes it gained, the background build, and the cut of a time window's lines.
#include "internal/desktop/logs/logindex.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "internal/base/fd.h"
#include "internal/combatlog/lines.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/logs/growing_file.h"

namespace ostrel::desktop::detail {

namespace {

int64_t minuteOf(base::WallTime t) { return base::UnixSeconds(t) / 60; }

// The bytes of a line that name its minute: up to and including the two bytes after the first
// colon (date, hour and minutes of the timestamp); the whole line when it has no colon or begins
// with one.
std::string_view minuteKey(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return line;
  return line.substr(0, std::min(line.size(), colon + 3));
}

std::string_view withoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool holdsNeedle(std::string_view line, std::span<const std::string> needles) {
  for (const std::string& n : needles)
    if (!n.empty() && line.find(n) != std::string_view::npos) return true;
  return false;
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A log of the index, opened read-only: a regular file of the player's reached under the link rule
// in the folder held. Non-blocking, so that a FIFO in a log's place never holds the index's lock
// in open() (its reads then fail at once and give nothing).
base::UniqueFd openLog(const indexedLog& log) {
  if (!log.folder) return base::UniqueFd();
  auto f = log.folder->OpenFile(nameOf(log.path));
  return f ? std::move(*f) : base::UniqueFd();
}

}  // namespace

bool indexedLog::extend(const base::Context& ctx, int64_t most) {
  behind = false;
  base::UniqueFd f = openLog(*this);
  if (!f) return true;

  std::string lastKey;      // the minute text of the last dated line
  int64_t lastLineAt = -1;  // the offset and length of the last line of more than 24 bytes
  size_t lastLineLen = 0;
  // Read from where the last extension stopped, at most `most` bytes; a line longer than the
  // buffer is skipped. Only the lines read whole move size on; place moves on past a skipped
  // stretch as well, so the next extension goes on skipping it where this one stopped instead of
  // reading it again from its start. A line still unfinished at the end (shorter than the
  // buffer) is read again next time.
  lineReader reader;
  readResult r = reader.read(
      f.get(), place, {.most = most, .line = kIndexBuffer, .step = kIndexBuffer},
      [&](std::string_view lines, int64_t offset) {
        size_t pos = 0;
        for (;;) {
          size_t nl = lines.find('\n', pos);
          size_t end = nl == std::string_view::npos ? lines.size() : nl;
          std::string_view line = lines.substr(pos, end - pos);
          const size_t len = end - pos + 1;  // with its line feed
          const int64_t lineAt = offset + int64_t(pos);
          std::string_view key = minuteKey(line);
          // A line that shares its minute's text with the last dated one dates as well.
          bool dated = !lastKey.empty() && key == lastKey;
          if (!dated) {
            if (auto t = combatlog::LineTime(withoutLineEnd(line))) {
              dated = true;
              lastKey.assign(key);
              int64_t m = minuteOf(*t);
              if (minutes.empty() || minutes.back().minute < m) minutes.push_back({m, lineAt});
              if (first == base::WallTime{}) first = *t;
            }
          }
          dating.count(withoutLineEnd(line), dated);
          if (len > 24) {
            lastLineAt = lineAt;
            lastLineLen = len;
          }
          size = lineAt + int64_t(len);
          if (nl == std::string_view::npos) break;
          pos = nl + 1;
        }
        return true;
      },
      &ctx);

  behind = r.read + r.holes >= most;
  lastRead = r.read;
  if (lastLineAt >= 0) {
    std::string text(lastLineLen, '\0');
    auto got = base::ReadFullyAt(f.get(), text.data(), lastLineLen, lastLineAt);
    if (got) lastRead += int64_t(*got);
    if (got && *got == lastLineLen)
      if (auto t = combatlog::LineTime(withoutLineEnd(text)); t && *t > last) last = *t;
  }
  return !r.stopped;
}

std::vector<std::string> indexedLog::read(base::WallTime from, base::WallTime to,
                                          std::span<const std::string> needles) const {
  std::vector<std::string> out;
  int64_t fromMinute = minuteOf(from);
  int64_t start = 0;
  for (const minuteMark& m : minutes) {
    if (m.minute > fromMinute) break;
    start = m.offset;
  }
  base::UniqueFd f = openLog(*this);
  if (!f) return out;

  // Never past what was indexed, which ends at a line end; a line over 1 MiB ends the reading.
  const base::WallTime stopAfter = to + kCutOverrun;
  filePlace at;
  at.offset = start;
  lineReader reader;
  reader.read(f.get(), at,
              {.most = size - start,
               .line = kCutMaxLine,
               .step = kIndexBuffer,
               .skipOverlong = false,
               .endEndsLine = true},
              [&](std::string_view lines, int64_t) {
                size_t pos = 0;
                for (;;) {
                  size_t nl = lines.find('\n', pos);
                  size_t end = nl == std::string_view::npos ? lines.size() : nl;
                  std::string_view line = withoutLineEnd(lines.substr(pos, end - pos));
                  pos = end + 1;
                  auto t = combatlog::LineTime(line);
                  if (t && *t >= from) {
                    if (*t <= to) {
                      if (holdsNeedle(line, needles)) out.emplace_back(line);
                    } else if (*t > stopAfter) {
                      return false;
                    }
                  }
                  if (nl == std::string_view::npos) return true;
                }
              });
  return out;
}

logIndex::logIndex(std::string dir, std::shared_ptr<const base::Logger> log, int64_t passMost,
                   std::shared_ptr<const base::Folder> held)
    : dir_(std::move(dir)),
      held_(std::move(held)),
      log_(std::move(log)),
      passMost_(std::max<int64_t>(passMost, int64_t(kIndexBuffer))) {}

logIndex::~logIndex() {
  base::MutexLock l(taskMu_);
  if (taskCtx_) taskCtx_->Cancel();
  if (th_.joinable()) th_.join();
}

void logIndex::startBuild(const base::Context& parent, base::WallTime now) {
  bool idle = false;
  if (!building_.compare_exchange_strong(idle, true)) return;
  base::MutexLock l(taskMu_);
  if (th_.joinable()) th_.join();  // the last build has ended by itself
  base::Context ctx = parent.WithCancel();
  taskCtx_ = ctx;
  th_ = std::thread([this, ctx, now] {
    // Refreshes until every log is caught up: each takes the lock for at most a pass's limit of
    // each log, so a cut or a refresh of the pass waits for one of them, not for the whole build.
    while (refresh(ctx, now) && !ctx.Done()) {
    }
    building_ = false;
  });
}

void logIndex::waitBuild() {
  base::MutexLock l(taskMu_);
  if (th_.joinable()) th_.join();
}

bool logIndex::holds(const base::Folder& folder) const {
  struct stat a{}, b{};
  return held_ && ::fstat(held_->Fd(), &a) == 0 && ::fstat(folder.Fd(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool logIndex::refresh(const base::Context& ctx, base::WallTime now) {
  // The logs none of whose lines dates, told after the index's lock is given back.
  std::vector<std::pair<std::string, lineDating>> undated;
  const bool behind = refreshLocked(ctx, now, undated);
  if (log_)
    for (const auto& [path, dating] : undated) warnUndated(*log_, path, dating);
  return behind;
}

bool logIndex::refreshLocked(const base::Context& ctx, base::WallTime now,
                             std::vector<std::pair<std::string, lineDating>>& undated) {
  base::MutexLock l(mu_);
  std::set<std::string> seen;
  bool behind = false;
  // Below the folder held, each log listed there and looked at as it is opened, under the link
  // rule (a link another user could have put among the logs tells nothing of where it leads). An
  // index given a path opens the folder there anew at each refresh, as Folder::OpenShared opens a
  // folder the player names.
  std::shared_ptr<const base::Folder> folder = held_;
  if (!folder)
    if (auto f = base::Folder::OpenShared(dir_); f)
      folder = std::make_shared<const base::Folder>(std::move(*f));
  std::vector<std::string> names;
  if (folder) names = combatLogNames(*folder);
  for (const std::string& name : names) {
    if (ctx.Done()) return behind;  // unfinished: nothing dropped, built left as it is
    const std::string path = folder->PathOf(name);
    struct stat st{};
    const logFile f(*folder, name);
    if (!f.ok() || ::fstat(f.fd(), &st) != 0) continue;
    base::WallTime mtime(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - mtime > kIndexKeep) continue;
    seen.insert(path);
    auto size = static_cast<int64_t>(st.st_size);
    auto it = files_.find(path);
    if (it == files_.end() || size < it->second.size) {
      // New, or cut short or replaced: indexed afresh from its start.
      indexedLog fresh;
      fresh.path = path;
      it = files_.insert_or_assign(path, std::move(fresh)).first;
    }
    indexedLog& entry = it->second;
    entry.folder = folder;
    if (size < entry.place.offset) {
      // Cut short past what was indexed, inside or just after a line skipped as overlong: read
      // on from the indexed size.
      entry.place = {.offset = entry.size, .skipping = false};
    }
    entry.behind = false;
    entry.lastRead = 0;
    const bool done = entry.place.offset >= size || entry.extend(ctx, passMost_);
    behind = behind || entry.behind;
    if (!entry.undatedWarned && entry.dating.lines > 0 && entry.first == base::WallTime{}) {
      entry.undatedWarned = true;
      undated.emplace_back(path, entry.dating);
    }
    if (!done) return behind;
  }
  std::erase_if(files_, [&](const auto& e) { return !seen.contains(e.first); });
  built_ = true;
  return behind;
}

cutLines logIndex::cut(base::WallTime from, base::WallTime to,
                       std::span<const std::string> needles) const {
  base::MutexLock l(mu_);
  std::vector<const indexedLog*> logs;
  for (const auto& [path, e] : files_) logs.push_back(&e);
  std::stable_sort(logs.begin(), logs.end(),
                   [](const indexedLog* a, const indexedLog* b) { return a->first < b->first; });
  cutLines out;
  for (const indexedLog* e : logs) {
    if (e->last >= to) out.reaches = true;
    if (e->first == base::WallTime{} || e->first > to || e->last < from) continue;
    std::vector<std::string> got = e->read(from, to, needles);
    for (std::string& s : got) out.lines.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, indexedLog> logIndex::entries() const {
  base::MutexLock l(mu_);
  return files_;
}

}  // namespace ostrel::desktop::detail
