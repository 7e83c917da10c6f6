#include "cmd/ostrel-desktop/trayshell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/ascii.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/quote.h"
#include "internal/desktop/status/status.h"
#include "internal/platform/services.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::cmd {

std::string statusLine(const desktop::Status& s) {
  if (s.GameMissing) return "Ostrel: can't find WoW Razariz (open Ostrel)";
  if (!s.LogProblem.empty()) return "Ostrel: the public log failed its check";
  if (s.Accounts.empty()) return "Ostrel: waiting for the addon's saved data";
  for (const auto& a : s.Accounts)
    if (a.NeedsLogin) return "Ostrel: sign in needed (open Ostrel)";
  if (!s.LastSyncErr.empty()) return "Ostrel: can't reach the server, retrying";
  if (std::string v = s.Update(); !v.empty()) return "Ostrel: version " + v + " is out";
  if (s.LastSent != base::WallTime{}) {
    time_t secs = std::chrono::system_clock::to_time_t(s.LastSent);
    struct tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("Ostrel: last upload {:02}:{:02}", tm.tm_hour, tm.tm_min);
  }
  return "Ostrel: up to date";
}

base::Result<void> writePageAddress(const std::string& dataDir, std::string_view url) {
  std::string path = base::JoinPath(dataDir, kPageFile);
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::SysError("opening " + path, errno));
  // An older file keeps its mode through O_CREAT: narrow it before the token goes in.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::SysError("protecting " + path, errno));
  if (auto w = base::WriteFully(fd.get(), url); !w)
    return base::Fail(base::Wrap(w.error(), "writing {}", path));
  if (auto c = fd.Close(); !c) return base::Fail(base::Wrap(c.error(), "writing {}", path));
  return {};
}

base::Result<std::string> readPageAddress(const std::string& dataDir) {
  const std::string path = base::JoinPath(dataDir, kPageFile);
  // O_NONBLOCK: a pipe planted under the name must not hold the open up (it is refused below).
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return base::Failf("{} is a symbolic link", path);
    return base::Fail(base::SysError("opening " + path, err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("reading " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path);
  if (st.st_uid != ::geteuid())
    return base::Failf("{} belongs to another user (uid {})", path, st.st_uid);
  if ((st.st_mode & 022) != 0)
    return base::Failf("{} may be written by other users (mode {:04o})", path, st.st_mode & 07777);
  constexpr size_t kMax = 64 * 1024;
  std::string s(kMax + 1, '\0');
  auto got = base::ReadFully(fd.get(), s.data(), s.size());
  if (!got) return base::Fail(base::Wrap(got.error(), "reading {}", path));
  if (*got > kMax) return base::Failf("{}: file larger than {} bytes", path, kMax);
  s.resize(*got);
  return std::string(base::TrimBlanks(s));
}

bool isPageAddress(std::string_view url) {
  constexpr std::string_view kHost = "http://127.0.0.1:";
  constexpr std::string_view kQuery = "/?t=";
  constexpr size_t kTokenLen = 32;
  if (!url.starts_with(kHost)) return false;
  url.remove_prefix(kHost.size());
  size_t digits = 0;
  while (digits < url.size() && base::IsDigitASCII(url[digits])) ++digits;
  if (digits == 0 || digits > 5 || url[0] == '0') return false;
  int port = 0;
  for (size_t i = 0; i < digits; ++i) port = port * 10 + (url[i] - '0');
  if (port > 65535) return false;
  url.remove_prefix(digits);
  if (!url.starts_with(kQuery)) return false;
  url.remove_prefix(kQuery.size());
  if (url.size() != kTokenLen) return false;
  for (char c : url)
    if (!base::IsDigitASCII(c) && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && c != '-' &&
        c != '_')
      return false;
  return true;
}

base::Result<std::string> siteOrigin(std::string_view server) {
  for (unsigned char c : server)
    if (c <= 0x20 || c == 0x7f)
      return base::Failf("server address {}: holds a blank or a control character",
                         base::Quote(server));
  std::string scheme, host;
  std::string_view rest = server;
  size_t sep = rest.find("://");
  size_t firstStop = rest.find_first_of("/?#");
  if (sep != std::string_view::npos && sep > 0 &&
      (firstStop == std::string_view::npos || sep < firstStop)) {
    // A scheme is case-insensitive; the page server takes only its lower-case form.
    scheme = base::ToLowerASCII(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    host = std::string(authority);
  }
  return scheme + "://" + host;
}

bool restartNeeded(const settings::Settings& started, const settings::Settings& next) {
  if (started.KeepAddonData != next.KeepAddonData) return true;
  auto clean = [](const std::string& p) { return p.empty() ? p : wowpath::cleanPath(p); };
  return clean(started.GameDir) != clean(next.GameDir);
}

TraySettings::TraySettings(std::string dataDir, settings::Settings loaded, std::string programPath,
                           std::shared_ptr<const base::Logger> log, std::string autostartLeftAlone)
    : dataDir_(std::move(dataDir)),
      started_(loaded),
      programPath_(std::move(programPath)),
      log_(std::move(log)),
      leftAlone_(std::move(autostartLeftAlone)),
      current_(std::move(loaded)) {}

settings::Settings TraySettings::Current() const {
  base::MutexLock l(mu_);
  return current_;
}

bool TraySettings::AutoUpdate() const {
  base::MutexLock l(mu_);
  return current_.AutoUpdate;
}

base::Result<bool> TraySettings::SaveFromPage(const settings::Settings& next) {
  base::MutexLock l(mu_);
  OSTREL_RETURN_IF_ERROR(settings::Save(dataDir_, next));
  if (!leftAlone_.empty()) {
    // The setting is kept as asked, for the installed program; the entry stays as it is.
    bool restart = restartNeeded(started_, next);
    current_ = next;
    return restart;
  }
  if (auto r = platform::SetStartAtLogin(next.StartWithWindows, programPath_); !r) {
    // The entry stayed as it was: keep the rest of the new settings, but show and store start at
    // login as it really is, so the form and the file don't claim what didn't happen.
    log_->Warn("start at login", {{"err", r.error()}});
    settings::Settings kept = next;
    kept.StartWithWindows = platform::StartsAtLogin();
    if (kept != next)
      if (auto s = settings::Save(dataDir_, kept); !s)
        log_->Warn("saving settings", {{"err", s.error()}});
    current_ = kept;
    return base::Fail(base::Wrap(r.error(), "start at login"));
  }
  bool restart = restartNeeded(started_, next);
  current_ = next;
  return restart;
}

bool TraySettings::SwitchStartAtLogin(bool on) {
  base::MutexLock l(mu_);
  if (!leftAlone_.empty()) return platform::StartsAtLogin();
  bool now = platform::ApplyStartAtLogin(on, programPath_, *log_);
  current_.StartWithWindows = now;
  if (auto s = settings::Save(dataDir_, current_); !s)
    log_->Warn("saving settings", {{"err", s.error()}});
  return now;
}

base::Result<void> TraySettings::SaveCurrent() {
  base::MutexLock l(mu_);
  return settings::Save(dataDir_, current_);
}

Task::Task(std::function<void()> fn) {
  thread_ = std::thread([fn = std::move(fn), done = done_] {
    fn();
    base::MutexLock l(done->mu);
    done->done = true;
    done->cv.NotifyAll();
  });
}

Task::~Task() {
  if (thread_.joinable()) thread_.join();
}

bool Task::WaitFor(std::chrono::nanoseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  base::UniqueLock l(done_->mu);
  while (!done_->done && done_->cv.WaitUntil(l, deadline)) {
  }
  return done_->done;
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

void stopInOrder(const std::vector<StopStep>& steps, const base::Logger& log,
                 const std::function<void()>& release) {
  bool leftRunning = false;
  for (const StopStep& step : steps) {
    if (step.stop) step.stop();
    if (step.task && !step.task->WaitFor(step.bound)) {
      log.Warn("did not stop in time", {{"part", step.part}, {"waited", step.bound}});
      leftRunning = true;
    }
  }
  if (release) release();
  if (leftRunning) {
    log.Warn("stopped with parts still running");
    std::fflush(stdout);
    std::_Exit(0);
  }
  for (const StopStep& step : steps)
    if (step.task) step.task->Join();
}

}  // namespace ostrel::cmd
