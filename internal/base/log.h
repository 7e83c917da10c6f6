// Structured text logging: one line per entry,
//   time=2026-12-15T02:04:25.123+01:00 level=INFO msg=uploaded sent=3 account=Main
// Values holding a blank, "=", a double quote or a control character are written double-quoted
// with backslash escapes. Thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/number.h"

namespace ostrel::base {

enum class Level { Info = 0, Warn = 1, Error = 2 };

// One key=value pair of an entry.
struct Field {
  std::string key;
  std::string value;

  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Field(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, double v) : key(std::move(k)), value(FormatFloatG(v)) {}
  Field(std::string k, const class Error& e) : key(std::move(k)), value(e.Text()) {}
  template <class R, class P>
  Field(std::string k, std::chrono::duration<R, P> d)
      : key(std::move(k)),
        value(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
};

// Where finished lines go. Each call gets one whole line, line feed included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor (standard error, or an open log file it then owns).
class FdSink : public LogSink {
 public:
  explicit FdSink(int fd, bool owned = false) : fd_(fd), owned_(owned ? fd : -1) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
  UniqueFd owned_;  // fd itself when the sink closes it
};

// Appends to a log file and keeps it bounded: a file grown past `limit` bytes is moved aside to
// "<path>.1" (replacing an older one) and a new file started, both when the sink is opened and,
// while it runs, before the next line is written, so a line is never split between the two
// files. The sink counts the bytes it writes rather than asking the file system at every line:
// lines another process appends to the same file (a second start that logs) count only from
// the next opening. When the file at the path is no longer the one being written (another
// process moved it aside already), the sink starts writing to the one that is there, without
// moving it. A move or an opening that fails keeps the file being written and tries again once
// another `limit` bytes went in.
class RollingFileSink : public LogSink {
 public:
  // Opens path for appending (created 0600), moved aside first when it is past limit; an error
  // when it can't be opened.
  static Result<std::shared_ptr<RollingFileSink>> Open(std::string path, int64_t limit);
  void Write(std::string_view line) override;

 private:
  RollingFileSink(std::string path, int64_t limit) : path_(std::move(path)), limit_(limit) {}
  void rollLocked() REQUIRES(mu_);

  const std::string path_;
  const int64_t limit_;
  // A leaf lock, taken under the logger's: one line at a time, and the move between lines.
  Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;  // the file's size as far as this sink knows it
};

// Keeps every line in memory, for tests.
class CaptureSink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // Whether a line holds every one of the given fragments.
  bool Has(std::initializer_list<std::string_view> fragments) const;
  std::string Text() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<LogSink> sink, Level min = Level::Info,
                  const Clock* clock = &SystemClock());

  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::Info, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::Warn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::Error, msg, fields);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const;

  // A logger that discards everything.
  static std::shared_ptr<Logger> Discard();

 private:
  mutable Mutex mu_;  // a leaf lock, held while a line goes to the sink: one line at a time
  std::shared_ptr<LogSink> sink_;
  Level min_;
  const Clock* clock_;
};

// The text of a log value: as it is, or quoted when it needs to be.
std::string LogValue(std::string_view v);

}  // namespace ostrel::base
