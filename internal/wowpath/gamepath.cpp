// Paths inside the client folder as the game under Wine finds them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/entrycase.h"
#include "internal/base/file.h"
#include "internal/wowpath/gamepath_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::wowpath {

namespace detail {

namespace {

bool ownedByUs(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

base::Error foreignLink(const std::string& path, uid_t owner) {
  return base::Errorf("{} is a symbolic link of another user (uid {}); not following it", path,
                      owner)
      .Matching(base::ErrForeignLink);
}

// The "/"-separated parts of rel, empty and "." parts left out.
std::vector<std::string_view> partsOf(std::string_view rel) {
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

}  // namespace

gameFolder openClient(const std::string& clientDir) {
  return gameFolder{clientDir,
                    base::UniqueFd(::open(clientDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
}

std::string entryOf(const gameFolder& dir, std::string_view want) {
  auto m = base::MatchEntry(dir.fd.get(), want);
  if (!m) {
    // A folder we may pass through but not list: only the exact name can be known.
    struct stat st{};
    const std::string exact(want);
    return ::fstatat(dir.fd.get(), exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? exact : "";
  }
  base::NoteCaseTwin(dir.path, *m);
  return std::move(m->name);
}

base::Result<gameFolder> openEntry(const gameFolder& dir, const std::string& name) {
  gameFolder out{base::JoinPath(dir.path, name), {}};
  // A real folder opens here; O_NOFOLLOW refuses a link, whatever it was swapped for meanwhile.
  out.fd.reset(
      ::openat(dir.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd || (errno != ELOOP && errno != ENOTDIR)) return out;
  struct stat link{};
  if (::fstatat(dir.fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(link.st_mode))
    return out;  // a file, or gone
  if (!ownedByUs(link)) return base::Fail(foreignLink(out.path, link.st_uid));
  base::UniqueFd fd(::openat(dir.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return out;  // leads nowhere, or not to a folder
  // The link opened must be the one examined: one swapped in between may be another user's.
  struct stat again{};
  if (::fstatat(dir.fd.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(again.st_mode) || again.st_dev != link.st_dev || again.st_ino != link.st_ino ||
      again.st_uid != link.st_uid)
    return base::Fail(base::Errorf("{} changed while it was opened; not following it", out.path)
                          .Matching(base::ErrForeignLink));
  out.fd = std::move(fd);
  return out;
}

base::Result<gameFolder> openMatch(const gameFolder& dir, std::string_view want) {
  std::string name = entryOf(dir, want);
  if (name.empty()) return gameFolder{base::JoinPath(dir.path, want), {}};
  return openEntry(dir, name);
}

base::Result<void> checkOwnEntry(const gameFolder& dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
      !ownedByUs(st))
    return base::Fail(foreignLink(base::JoinPath(dir.path, name), st.st_uid));
  return {};
}

std::vector<std::string> listSorted(const gameFolder& dir) {
  std::vector<std::string> names;
  if (!dir.fd) return names;
  // A descriptor of its own: readdir moves the position of the one it reads.
  base::UniqueFd own(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return names;
  DIR* d = ::fdopendir(own.get());
  if (!d) return names;
  own.release();  // closedir closes it now
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace detail

base::Result<std::string> InGameDir(const std::string& clientDir, std::string_view rel) {
  const std::vector<std::string_view> parts = detail::partsOf(rel);
  detail::gameFolder cur = detail::openClient(clientDir);
  std::string path = clientDir;
  size_t i = 0;
  // Folder by folder while they open; the first part that doesn't ends the walk, with its own
  // name in path (the rest follows in the spelling asked for).
  for (; cur.fd && i + 1 < parts.size(); ++i) {
    OSTREL_ASSIGN_OR_RETURN(cur, detail::openMatch(cur, parts[i]));
    path = cur.path;
  }
  if (cur.fd && i < parts.size()) {
    std::string name = detail::entryOf(cur, parts[i]);
    if (!name.empty()) {
      OSTREL_RETURN_IF_ERROR(detail::checkOwnEntry(cur, name));
      path = base::JoinPath(path, name);
      ++i;
    }
  }
  for (; i < parts.size(); ++i) path = base::JoinPath(path, parts[i]);
  return path;
}

}  // namespace ostrel::wowpath
