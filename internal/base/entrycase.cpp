/*
 * Looks a name up in an open folder, by its exact spelling first and then through a listing that
 * also turns up a second spelling. Pairs found this way go, when a caller passes them to
 * NoteCaseTwin, into one mutex-guarded store for the whole process, which TakeNewCaseTwins
 * empties.
 */
#include "internal/base/entrycase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"

namespace ostrel::base {

Result<EntryMatch> MatchEntry(int dirfd, std::string_view want) {
  EntryMatch m;
  // Never a path of several names, which the lookup would follow through links.
  if (want.empty() || want.find('/') != std::string_view::npos) return m;
  const std::string name(want);
  struct stat st{};
  // Not following links lets a dangling link count as an entry.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) m.name = name;
  if (want == "." || want == "..") return m;
  // A listing of its own: readdir moves the descriptor's position, which the caller's must keep.
  UniqueFd own(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return Fail(Wrap(ErrnoError(errno), "listing a folder"));
  DIR* d = ::fdopendir(own.get());
  if (!d) return Fail(Wrap(ErrnoError(errno), "listing a folder"));
  // The stream owns the descriptor now and closedir closes it; keeping it in own too would close
  // it twice.
  own.release();
  // readdir returns null both at the end and on failure, and only errno tells them apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == name || !EqualFoldASCII(n, want)) continue;
    // With the exact name already found, the first other spelling becomes the twin; otherwise the
    // first listed is the match and the second the twin.
    if (m.name.empty())
      m.name = n;
    else if (m.twin.empty())
      m.twin = n;
    if (!m.twin.empty()) break;
    errno = 0;
  }
  // Saved before closedir can overwrite it.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Wrap(ErrnoError(err), "listing a folder"));
  return m;
}

namespace {

struct caseTwins {
  Mutex mu;
  std::set<std::pair<std::string, std::string>> seen GUARDED_BY(mu);
  std::vector<CaseTwin> fresh GUARDED_BY(mu);
};

caseTwins& twins() {
  static caseTwins* t = new caseTwins;  // never destroyed: noted from any thread until exit
  return *t;
}

}  // namespace

void NoteCaseTwin(std::string_view folder, const EntryMatch& m) {
  if (m.twin.empty() || m.name.empty()) return;
  CaseTwin t{JoinPath(folder, m.name), JoinPath(folder, m.twin)};
  caseTwins& all = twins();
  MutexLock lock(all.mu);
  // seen keeps a pair after fresh is handed out, so noting it again queues nothing.
  if (all.seen.emplace(t.used, t.other).second) all.fresh.push_back(std::move(t));
}

std::vector<CaseTwin> TakeNewCaseTwins() {
  caseTwins& all = twins();
  MutexLock lock(all.mu);
  return std::exchange(all.fresh, {});
}

}  // namespace ostrel::base
