#include "internal/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/base/utf8.h"

namespace ostrel::base {

void FdSink::Write(std::string_view line) {
  (void)WriteFully(fd_, line);  // nowhere left to report a failing log
}

namespace {

// Opens a log file for appending, created 0600; the size it has (0 when fstat fails).
UniqueFd openLog(const std::string& path, int64_t* size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  struct stat st{};
  *size = fd && ::fstat(fd.get(), &st) == 0 ? int64_t(st.st_size) : 0;
  return fd;
}

}  // namespace

Result<std::shared_ptr<RollingFileSink>> RollingFileSink::Open(std::string path, int64_t limit) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > limit)
    (void)::rename(path.c_str(), (path + ".1").c_str());  // a failure keeps appending to it
  std::shared_ptr<RollingFileSink> sink(new RollingFileSink(path, limit));
  MutexLock l(sink->mu_);
  sink->fd_ = openLog(path, &sink->size_);
  if (!sink->fd_) return Fail(SysError("opening " + path, errno));
  return sink;
}

void RollingFileSink::rollLocked() {
  // Moved aside only while the path still names the file being written: when another process
  // moved it aside already, what is at the path now is a new file to go on in.
  struct stat mine{}, there{};
  bool same = ::fstat(fd_.get(), &mine) == 0 && ::stat(path_.c_str(), &there) == 0 &&
              mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
  if (same && ::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
    size_ = 0;  // the next try after another limit's worth
    return;
  }
  int64_t size = 0;
  UniqueFd next = openLog(path_, &size);
  if (!next) {
    size_ = 0;
    return;
  }
  fd_ = std::move(next);
  size_ = size;
}

void RollingFileSink::Write(std::string_view line) {
  MutexLock l(mu_);
  if (size_ > limit_) rollLocked();
  (void)WriteFully(fd_.get(), line);  // nowhere left to report a failing log
  size_ += int64_t(line.size());
}

void CaptureSink::Write(std::string_view line) {
  MutexLock l(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::Lines() const {
  MutexLock l(mu_);
  return lines_;
}

bool CaptureSink::Has(std::initializer_list<std::string_view> fragments) const {
  MutexLock l(mu_);
  for (const auto& line : lines_) {
    bool all = true;
    for (auto f : fragments) all = all && line.find(f) != std::string::npos;
    if (all) return true;
  }
  return false;
}

std::string CaptureSink::Text() const {
  MutexLock l(mu_);
  std::string out;
  for (const auto& line : lines_) out += line;
  return out;
}

std::string LogValue(std::string_view v) {
  bool quote = v.empty();
  for (size_t i = 0; i < v.size() && !quote;) {
    Rune r = DecodeRune(v, i);
    if (r.r < 0x80) {
      quote = r.r == ' ' || r.r == '=' || r.r == '"' || r.r < 0x20 || r.r == 0x7F;
    } else {
      quote = (r.r == kRuneError && r.width == 1) || !IsPrint(r.r);
    }
    i += r.width;
  }
  return quote ? Quote(v) : std::string(v);
}

Logger::Logger(std::shared_ptr<LogSink> sink, Level min, const Clock* clock)
    : sink_(std::move(sink)), min_(min), clock_(clock) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (level < min_ || !sink_) return;
  static constexpr std::string_view kNames[] = {"INFO", "WARN", "ERROR"};
  std::string line = "time=" + FormatLogTime(clock_->Now());
  line += " level=";
  line += kNames[static_cast<int>(level)];
  line += " msg=" + LogValue(msg);
  for (const Field& f : fields) {
    line += ' ';
    line += LogValue(f.key);
    line += '=';
    line += LogValue(f.value);
  }
  line += '\n';
  MutexLock l(mu_);
  sink_->Write(line);
}

std::shared_ptr<Logger> Logger::Discard() {
  static auto discard = std::make_shared<Logger>(nullptr);
  return discard;
}

}  // namespace ostrel::base
