// The combat-log minute index: its refresh over the Logs folder, the extension of one log by the
// bytes it gained, the background build, and the cut of a time window's lines.
#include "internal/desktop/logindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "internal/combatlog/lines.h"
#include "internal/desktop/desktop_internal.h"

namespace ostrel::desktop::detail {

namespace {

// A read-only descriptor closed on every way out.
class readFd {
 public:
  // Non-blocking, so that a FIFO in a log's place never holds the index's lock in open().
  explicit readFd(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~readFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  readFd(const readFd&) = delete;
  readFd& operator=(const readFd&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool seek(int64_t off) { return ::lseek(fd_, off, SEEK_SET) == off; }
  // Up to n bytes; 0 at the end; -1 on an error.
  ssize_t read(char* p, size_t n) {
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r >= 0 || errno != EINTR) return r;
    }
  }
  ssize_t pread(char* p, size_t n, int64_t off) {
    for (;;) {
      ssize_t r = ::pread(fd_, p, n, off);
      if (r >= 0 || errno != EINTR) return r;
    }
  }

 private:
  int fd_;
};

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

}  // namespace

bool indexedLog::extend(const base::Context& ctx) {
  readFd f(path);
  if (!f.ok() || !f.seek(size)) return true;

  std::vector<char> buf(kIndexBuffer);
  size_t have = 0;        // bytes in buf
  size_t pos = 0;         // start of the current line in buf
  int64_t offset = size;  // the log offset of buf[pos]
  std::string lastKey;    // the minute text of the last dated line
  int64_t lastLineAt = -1;  // the offset and length of the last line of more than 24 bytes
  size_t lastLineLen = 0;
  bool skipping = false;  // inside a line longer than the buffer
  bool stopped = false;
  bool atEnd = false;

  while (!atEnd) {
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    // Keep the unfinished line at the front and fill the rest.
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
    }
    ssize_t n = f.read(buf.data() + have, buf.size() - have);
    if (n <= 0) break;  // the end, or a read error: the unfinished line waits for the next time
    size_t scanFrom = have;
    have += static_cast<size_t>(n);

    for (;;) {
      const char* start = buf.data() + pos;
      const char* nl = static_cast<const char*>(
          std::memchr(buf.data() + scanFrom, '\n', have - scanFrom));
      if (!nl) {
        if (pos == 0 && have == buf.size()) {
          // A line longer than the buffer: read through to its line feed and skip it.
          offset += static_cast<int64_t>(have);
          have = 0;
          skipping = true;
        }
        break;
      }
      size_t len = static_cast<size_t>(nl - start) + 1;
      std::string_view line(start, len);
      scanFrom = pos + len;
      if (skipping) {
        skipping = false;
        offset += static_cast<int64_t>(len);
        pos += len;
        continue;
      }
      std::string_view key = minuteKey(line);
      if (key != lastKey) {
        if (auto t = combatlog::LineTime(withoutLineEnd(line))) {
          lastKey.assign(key);
          int64_t m = minuteOf(*t);
          if (minutes.empty() || minutes.back().minute < m) minutes.push_back({m, offset});
          if (first == base::WallTime{}) first = *t;
        }
      }
      if (len > 24) {
        lastLineAt = offset;
        lastLineLen = len;
      }
      offset += static_cast<int64_t>(len);
      size = offset;
      pos += len;
    }
  }

  if (lastLineAt >= 0) {
    std::string text(lastLineLen, '\0');
    if (f.pread(text.data(), lastLineLen, lastLineAt) == static_cast<ssize_t>(lastLineLen))
      if (auto t = combatlog::LineTime(withoutLineEnd(text)); t && *t > last) last = *t;
  }
  return !stopped;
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
  readFd f(path);
  if (!f.ok() || !f.seek(start)) return out;

  const base::WallTime stopAfter = to + kCutOverrun;
  int64_t left = size - start;  // never past what was indexed
  std::vector<char> buf(kIndexBuffer);
  size_t have = 0, pos = 0;
  while (left > 0 || have > pos) {
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
    }
    if (have == buf.size()) {
      if (buf.size() >= kCutMaxLine) return out;  // a line over 1 MiB ends the reading
      buf.resize(std::min(buf.size() * 2, kCutMaxLine));
    }
    size_t scanFrom = have;
    if (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, int64_t(buf.size() - have)));
      ssize_t n = f.read(buf.data() + have, want);
      if (n <= 0) return out;  // a read error (or a log cut short under us)
      have += static_cast<size_t>(n);
      left -= n;
    }
    bool progressed = false;
    for (;;) {
      const char* begin = buf.data() + pos;
      const char* nl =
          static_cast<const char*>(std::memchr(buf.data() + scanFrom, '\n', have - scanFrom));
      std::string_view line;
      if (nl) {
        line = std::string_view(begin, static_cast<size_t>(nl - begin) + 1);
      } else if (left == 0 && have > pos) {
        line = std::string_view(begin, have - pos);  // the indexed bytes end here
      } else {
        break;
      }
      pos += line.size();
      scanFrom = pos;
      progressed = true;
      line = withoutLineEnd(line);
      auto t = combatlog::LineTime(line);
      if (!t || *t < from) continue;
      if (*t <= to) {
        if (holdsNeedle(line, needles)) out.emplace_back(line);
        continue;
      }
      if (*t > stopAfter) return out;
    }
    if (!progressed && left == 0) break;
  }
  return out;
}

logIndex::logIndex(std::string dir) : dir_(std::move(dir)) {}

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
    refresh(ctx, now);
    building_ = false;
  });
}

void logIndex::waitBuild() {
  base::MutexLock l(taskMu_);
  if (th_.joinable()) th_.join();
}

void logIndex::refresh(const base::Context& ctx, base::WallTime now) {
  base::MutexLock l(mu_);
  std::set<std::string> seen;
  for (const std::string& path : listFolder(dir_, "WoWCombatLog-*.txt")) {
    if (ctx.Done()) return;  // unfinished: nothing dropped, built left as it is
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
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
    if (it->second.size < size && !it->second.extend(ctx)) return;
  }
  std::erase_if(files_, [&](const auto& e) { return !seen.contains(e.first); });
  built_ = true;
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
