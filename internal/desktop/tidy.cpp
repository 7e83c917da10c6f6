// Tidying of old combat logs: each log older than today (and not the newest) becomes a zip with
// one Deflate entry, and zips past the set age are deleted. A log is removed only after its zip
// is complete, on disk (fsynced) and read back with the right size and CRC; any failure before
// that leaves the log and no partial zip. The game folder may be shared with other users: the
// Logs folder is opened once (base::Folder, found as Wine finds it, under its link rule) and
// every file is read, written, renamed and removed relative to it, so a folder swapped
// for a link meanwhile gets nothing; libzip writes the archive into a file we hold, never one it
// names itself.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/tidy_internal.h"

namespace ostrel::desktop {
namespace detail {

bool backgroundTask::start(const base::Context& parent,
                           std::function<void(const base::Context&)> fn) {
  base::MutexLock l(mu_);
  if (busy_.load()) return false;
  if (th_.joinable()) th_.join();  // the last one ended by itself
  busy_ = true;
  base::Context ctx = parent.WithCancel();
  ctx_ = ctx;
  th_ = std::thread([this, ctx, fn = std::move(fn)] {
    fn(ctx);
    busy_ = false;
  });
  return true;
}

void backgroundTask::wait() {
  base::MutexLock l(mu_);
  if (th_.joinable()) th_.join();
}

void backgroundTask::stop() {
  base::MutexLock l(mu_);
  if (ctx_) ctx_->Cancel();
  if (th_.joinable()) th_.join();
}

namespace {

// A regular file (not a link, as lstat or an O_NOFOLLOW open sees it) that this user owns: the
// only kind the tidying touches.
bool ownRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

base::WallTime fromTimespec(const struct timespec& ts) {
  return base::WallTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// The log `name` in logs, opened for reading when it is a regular file of the player's (never a
// link, another user's file or a pipe) that the folder's file rule lets be read (one of one name
// where others may write the folder), with what fstat says of it.
base::Result<std::pair<base::UniqueFd, struct stat>> openLog(const base::Folder& logs,
                                                             const std::string& name) {
  const std::string path = logs.PathOf(name);
  base::UniqueFd fd(
      ::openat(logs.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(base::SysError("opening " + path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("stat " + path, errno));
  if (!ownRegularFile(st)) return base::Failf("zipping {}: not a regular file of this user", path);
  OSTREL_RETURN_IF_ERROR(logs.CheckFile(name, st));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::pair{std::move(fd), st};
}

// Creates `name` in dir for the zip (mode 0600 until it gets the log's): made says whether this
// call made it (else it was there and is written over).
base::Result<base::UniqueFd> createZip(const base::Folder& dir, const std::string& name,
                                       mode_t mode, bool& made) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd out(::openat(dir.Fd(), name.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
  made = bool(out);
  if (!out && errno == EEXIST) out.reset(::openat(dir.Fd(), name.c_str(), flags));
  if (!out) return base::Fail(base::SysError("creating " + dir.PathOf(name), errno));
  // The zip gets the log's mode, never a wider one.
  if (::fchmod(out.get(), mode & 0777) != 0) {
    base::Error err = base::SysError("setting the mode of " + dir.PathOf(name), errno);
    if (made) ::unlinkat(dir.Fd(), name.c_str(), 0);
    return base::Fail(err);
  }
  return out;
}

std::string nameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<void> writeZip(const base::Context& ctx, const std::string& log,
                            const std::string& zipPath, base::WallTime mtime,
                            const zipOptions& opt) {
  // The game folder may be shared with other users (a group's Steam library or Wine prefix): a
  // link in a log's place, or a file of someone else's, is never read, so no file the link names
  // ends up in a zip that others can read.
  OSTREL_ASSIGN_OR_RETURN(base::Folder logs, base::Folder::Open(base::DirName(log)));
  OSTREL_ASSIGN_OR_RETURN(auto opened, openLog(logs, nameOf(log)));
  OSTREL_ASSIGN_OR_RETURN(base::Folder dir, base::Folder::Open(base::DirName(zipPath)));
  bool made = false;
  const std::string name = nameOf(zipPath);
  OSTREL_ASSIGN_OR_RETURN(base::UniqueFd out, createZip(dir, name, opened.second.st_mode, made));
  auto w = writeZipTo(ctx, opened.first.get(), opened.second, log, nameOf(log), out.get(), zipPath,
                      mtime, opt);
  // A file made here goes again when the zip fails.
  if (!w && made) ::unlinkat(dir.Fd(), name.c_str(), 0);
  return w;
}

base::Result<void> zipLog(const base::Context& ctx, const base::Folder& logs,
                          const std::string& name, base::WallTime mtime, const zipOptions& opt) {
  const std::string log = logs.PathOf(name);
  std::string zipName = name;
  if (zipName.ends_with(".txt")) zipName.resize(zipName.size() - 4);
  zipName += ".zip";
  OSTREL_ASSIGN_OR_RETURN(auto opened, openLog(logs, name));
  const struct stat& st = opened.second;
  // The program's one temporary, a name of its own (so two processes tidying the same folder
  // never write one file) that the start's clean-up knows, with the log's mode; removed unless
  // the zip is complete.
  OSTREL_ASSIGN_OR_RETURN(
      base::TempFile out,
      base::TempFile::Create(logs.Fd(), zipName, logs.PathOf(zipName), st.st_mode & 0777));
  OSTREL_RETURN_IF_ERROR(
      writeZipTo(ctx, opened.first.get(), st, log, name, out.Fd(), out.Path(), mtime, opt));
  struct timespec times[2] = {toTimespec(mtime), toTimespec(mtime)};
  if (::futimens(out.Fd(), times) != 0)
    return base::Fail(base::SysError("setting the time of " + out.Path(), errno));
  OSTREL_RETURN_IF_ERROR(out.Commit());
  OSTREL_RETURN_IF_ERROR(logs.Sync());
  // The log zipped, and no other file put in its place meanwhile.
  return logs.RemoveOwnFile(name, &st);
}

base::Result<void> zipLog(const base::Context& ctx, const std::string& log, base::WallTime mtime,
                          const zipOptions& opt) {
  OSTREL_ASSIGN_OR_RETURN(base::Folder logs, base::Folder::Open(base::DirName(log)));
  return zipLog(ctx, logs, nameOf(log), mtime, opt);
}

tidyResult tidyCombatLogs(const base::Context& ctx, const std::string& folder, int days,
                          base::WallTime now, const std::string& newest,
                          const std::vector<std::string>& reading) {
  // The Logs folder, held from here on: its own name found as Wine finds it in the folder above,
  // under the link rule.
  auto parent = base::Folder::OpenShared(base::DirName(folder));
  auto logs = parent ? parent->Sub(nameOf(folder))
                     : base::Result<base::Folder>(std::unexpected(parent.error()));
  if (!logs) {
    tidyResult out;
    if (!base::Is(logs.error(), base::ErrNotExist)) out.CutShort(logs.error());
    return out;
  }
  // The folder found may be spelt otherwise than the way given (a player's "logs"): the newest
  // log there stays too.
  std::vector<std::string> keep = reading;
  if (logs->Path() != folder)
    if (std::string here = newestCombatLog(*logs); !here.empty()) keep.push_back(std::move(here));
  return tidyCombatLogs(ctx, *logs, days, now, newest, keep);
}

tidyResult tidyCombatLogs(const base::Context& ctx, const base::Folder& held, int days,
                          base::WallTime now, const std::string& newest,
                          const std::vector<std::string>& reading) {
  const base::Folder* logs = &held;
  tidyResult out;
  std::vector<base::Error> errs;
  time_t secs = toTimespec(now).tv_sec;
  struct tm tm{};
  ::localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  base::WallTime midnight = base::FromUnixSeconds(int64_t(::mktime(&tm)));
  // Names in name order, as the pattern matches them.
  auto matching = [&](const char* pattern) {
    std::vector<std::string> names;
    for (std::string& n : logs->List())
      if (::fnmatch(pattern, n.c_str(), 0) == 0) names.push_back(std::move(n));
    std::sort(names.begin(), names.end());
    return names;
  };

  // The logs the tail has not finished (being read, or left with lines or uploads to come by an
  // earlier run) and the newest stay, kept by their names in the folder.
  std::set<std::string> keep;
  for (const std::string& path : reading) keep.insert(nameOf(path));
  if (!newest.empty()) keep.insert(nameOf(newest));
  for (const std::string& name : matching("WoWCombatLog-*.txt")) {
    if (ctx.Done()) break;
    // Only a log the file rule lets be read is zipped (no other user's, none of more names).
    auto st = logs->Lstat(name);
    if (!st || !logs->CheckFile(name, *st)) continue;
    base::WallTime mtime = fromTimespec(st->st_mtim);
    if (mtime >= midnight || keep.contains(name)) continue;
    if (auto z = zipLog(ctx, *logs, name, mtime); z)
      ++out.Value().zipped;
    else if (!ctx.Done())
      errs.push_back(z.error());
  }
  auto maxAge = std::chrono::hours(24) * days;
  for (const std::string& name : matching("WoWCombatLog-*.zip")) {
    if (ctx.Done()) break;
    auto st = logs->Lstat(name);
    if (!st || !ownRegularFile(*st)) continue;
    if (now - fromTimespec(st->st_mtim) < maxAge) continue;
    if (auto r = logs->RemoveOwnFile(name, &*st); r)
      ++out.Value().deleted;
    else
      errs.push_back(r.error());
  }
  if (auto joined = base::Join(std::move(errs))) out.CutShort(std::move(*joined));
  return out;
}

}  // namespace detail
}  // namespace ostrel::desktop
