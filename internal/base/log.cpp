#include "internal/base/log.h"

#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/base/utf8.h"

namespace ostrel::base {

void FdSink::Write(std::string_view line) {
  (void)WriteFully(fd_, line);  // nowhere left to report a failing log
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
