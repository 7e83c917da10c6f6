#include "internal/base/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/entrycase.h"
#include "internal/base/quote.h"

namespace ostrel::base {

namespace {

// At most this many links are followed on one way, as the kernel's own limit.
constexpr int kMaxLinks = 40;
// An entry that changes between the look at it and its opening this many times in a row fails.
constexpr int kTries = 8;

// A link of another user is refused by MayFollowLink; CheckOwnLink looks at the owner alone.
bool trusted(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// One way being opened: how many more links it may follow; whether it is still on the part of a
// path the player chose that no other user may write (OpenShared), where links are followed as
// the kernel follows them, whoever made them; and whether it has passed a folder others may
// write, below which a file may carry a name another user gave it. The first folder others may
// write (a sticky one too) ends the first and begins the second for the rest of the way, links'
// texts included.
struct way {
  int links = kMaxLinks;
  bool unguarded = false;
  bool shared = false;
};

// A passage is a folder only gone through on the way to another (OpenShared), which needs no
// more than the right to search it.
enum class kind { folder, passage, file };

int openFlags(kind k) {
  switch (k) {
    case kind::folder:
      return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    case kind::passage:
      return O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    case kind::file:
      break;
  }
  return O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}

struct opened {
  UniqueFd fd;
  std::string path;
};

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Error notOwnFile(const std::string& path) {
  return Error(fmt::format("{} is not a regular file of this user", path));
}

// Matches ErrNotRegular: a reader passes such a file over as it passes over a pipe in a file's
// place.
Error manyNames(const std::string& path, nlink_t names) {
  return Error(fmt::format("{} has more than one name ({}); not reading it", path, names))
      .Matching(ErrNotRegular);
}

Error badName(const std::string& dir, std::string_view name) {
  return Error(fmt::format("{}: {} is not a name in the folder", dir, Quote(name)));
}

// The folder dfd (at path), passed on the way w: one others may write ends w's unguarded part and
// makes it shared. Gives what fstat says of the folder.
Result<struct stat> passFolder(int dfd, const std::string& path, way& w) {
  struct stat st{};
  if (::fstat(dfd, &st) != 0) return Fail(SysError("examining " + path, errno));
  if (OthersMayWrite(st)) {
    w.unguarded = false;
    w.shared = true;
  }
  return st;
}

// The file rule, the one place it is written: a file (as fstat of its descriptor, or fstatat of
// its entry, gives it) is read only when it is a regular file of the player's and, once its way
// has passed a folder others may write, has one name. The game writes each of its files under one
// name; where fs.protected_hardlinks is 0 another user may give any file of the player's a second
// name in a folder they may write, without being able to read it.
Result<void> fileRule(const struct stat& st, const std::string& path, bool shared) {
  if (!S_ISREG(st.st_mode)) return Fail(NotRegularError(path, st.st_mode));
  if (st.st_uid != ::geteuid()) return Fail(notOwnFile(path));
  if (shared && st.st_nlink != 1) return Fail(manyNames(path, st.st_nlink));
  return {};
}

Result<opened> openRule(int dfd, const std::string& dirPath, const std::string& name, kind k,
                        way& w);

// The text of the link open at l (an O_PATH descriptor of the link itself).
Result<std::string> linkText(int l, const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(l, "", buf.data(), buf.size());
    if (n < 0) return Fail(SysError("reading the link " + path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// What the text of a link in the folder dfd (at dirPath) leads to, each name opened under the
// link rule; only the last one as k.
Result<opened> followText(int dfd, const std::string& dirPath, const std::string& text, kind k,
                          way& w) {
  opened cur;
  if (text.starts_with('/')) {
    cur.fd.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    cur.path = "/";
  } else {
    cur.fd.reset(::fcntl(dfd, F_DUPFD_CLOEXEC, 0));
    cur.path = dirPath;
  }
  if (!cur.fd) return Fail(SysError("opening " + cur.path, errno));
  const std::vector<std::string_view> parts = PathParts(text);
  if (parts.empty() && text.empty()) return Fail(SysError("opening " + cur.path, ENOENT));
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const kind want = last ? k : k == kind::passage ? kind::passage : kind::folder;
    if (parts[i] == "..") {
      // Never a link: the folder above the one held.
      OSTREL_RETURN_IF_ERROR(passFolder(cur.fd.get(), cur.path, w));
      cur.path = JoinPath(cur.path, "..");
      cur.fd.reset(
          ::openat(cur.fd.get(), "..", openFlags(want == kind::file ? kind::folder : want)));
      if (!cur.fd) return Fail(SysError("opening " + cur.path, errno));
      if (last && want == kind::file) return Fail(NotRegularError(cur.path, S_IFDIR));
      continue;
    }
    OSTREL_ASSIGN_OR_RETURN(cur, openRule(cur.fd.get(), cur.path, std::string(parts[i]), want, w));
  }
  if (parts.empty() && k == kind::file) return Fail(NotRegularError(cur.path, S_IFDIR));
  return cur;
}

// Opens name in the folder dfd (at dirPath) as k without following a link, except one that
// MayFollowLink lets through there, which is followed under the same rule. Between the look at a
// link and its opening the entry may be swapped: the link is opened itself (O_PATH) and confirmed
// to be what was looked at, and only its own text is followed. A file must pass the file rule.
Result<opened> openRule(int dfd, const std::string& dirPath, const std::string& name, kind k,
                        way& w) {
  const std::string path = JoinPath(dirPath, name);
  OSTREL_ASSIGN_OR_RETURN(const struct stat holder, passFolder(dfd, dirPath, w));
  for (int tries = 0; tries < kTries; ++tries) {
    UniqueFd fd(::openat(dfd, name.c_str(), openFlags(k)));
    if (fd) {
      if (k == kind::file) {
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return Fail(SysError("examining " + path, errno));
        OSTREL_RETURN_IF_ERROR(fileRule(st, path, w.shared));
      }
      return opened{std::move(fd), path};
    }
    const int err = errno;
    if (err != ELOOP && err != ENOTDIR) return Fail(SysError("opening " + path, err));
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: the next open says so
      return Fail(SysError("examining " + path, errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (k != kind::file && !S_ISDIR(st.st_mode)) return Failf("{} is not a folder", path);
      continue;  // it changed meanwhile: open again
    }
    if (!w.unguarded) OSTREL_RETURN_IF_ERROR(MayFollowLink(path, st, holder));
    UniqueFd l(::openat(dfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!l) {
      if (errno == ENOENT) continue;
      return Fail(SysError("opening " + path, errno));
    }
    struct stat lst{};
    if (::fstat(l.get(), &lst) != 0) return Fail(SysError("examining " + path, errno));
    if (!S_ISLNK(lst.st_mode) || lst.st_dev != st.st_dev || lst.st_ino != st.st_ino)
      continue;  // swapped since the look: look again
    if (!w.unguarded) OSTREL_RETURN_IF_ERROR(MayFollowLink(path, lst, holder));
    if (--w.links < 0) return Fail(SysError("opening " + path, ELOOP));
    OSTREL_ASSIGN_OR_RETURN(std::string text, linkText(l.get(), path));
    OSTREL_ASSIGN_OR_RETURN(opened target, followText(dfd, dirPath, text, k, w));
    // Named by the way that led there, as the caller knows it.
    target.path = path;
    return target;
  }
  return Failf("{} changed while it was opened", path);
}

}  // namespace

std::vector<std::string_view> PathParts(std::string_view rel) {
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

Result<Folder> Folder::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR) return Failf("{} is not a folder", path);
    return Fail(SysError("opening " + path, errno));
  }
  return Folder(std::move(fd), path);
}

Result<Folder> Folder::OpenShared(const std::string& path) {
  if (path.empty()) return Fail(SysError("opening " + path, ENOENT));
  const bool absolute = path.starts_with('/');
  UniqueFd start(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start) return Fail(SysError("opening " + std::string(absolute ? "/" : "."), errno));
  way w{.unguarded = true};
  opened cur{std::move(start), absolute ? "/" : ""};
  const std::vector<std::string_view> parts = PathParts(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    // Only the last folder is opened for listing; those on the way need only be passed through.
    const kind k = i + 1 == parts.size() ? kind::folder : kind::passage;
    if (parts[i] == "..") {
      OSTREL_RETURN_IF_ERROR(passFolder(cur.fd.get(), cur.path, w));
      cur.fd.reset(::openat(cur.fd.get(), "..", openFlags(k)));
      cur.path = JoinPath(cur.path, "..");
      if (!cur.fd) return Fail(SysError("opening " + cur.path, errno));
      continue;
    }
    OSTREL_ASSIGN_OR_RETURN(cur, openRule(cur.fd.get(), cur.path, std::string(parts[i]), k, w));
  }
  // Named as the caller named it.
  return Folder(std::move(cur.fd), path, w.shared);
}

Result<Folder> Folder::walk(std::string_view rel, bool create, mode_t mode) const {
  if (!fd_) return Fail(SysError("opening " + JoinPath(path_, rel), EBADF));
  opened cur{UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)), path_};
  if (!cur.fd) return Fail(SysError("opening " + path_, errno));
  way w{.shared = shared_};
  for (std::string_view part : PathParts(rel)) {
    if (part == "..") return Fail(badName(cur.path, part));
    const std::string want(part);
    for (int tries = 0;; ++tries) {
      auto m = MatchEntry(cur.fd.get(), want);
      if (!m) return Fail(Wrap(m.error(), "opening {}", JoinPath(cur.path, want)));
      NoteCaseTwin(cur.path, *m);
      std::string name = std::move(m->name);
      if (name.empty()) {
        if (!create) return Fail(SysError("opening " + JoinPath(cur.path, want), ENOENT));
        // None of any case: made in the spelling asked for.
        if (::mkdirat(cur.fd.get(), want.c_str(), mode) != 0) {
          if (errno == EEXIST && tries < kTries) continue;  // made meanwhile: match again
          return Fail(SysError("creating " + JoinPath(cur.path, want), errno));
        }
        name = want;
      }
      OSTREL_ASSIGN_OR_RETURN(cur, openRule(cur.fd.get(), cur.path, name, kind::folder, w));
      break;
    }
  }
  return Folder(std::move(cur.fd), std::move(cur.path), w.shared);
}

Result<Folder> Folder::Sub(std::string_view rel) const { return walk(rel, false, 0); }

Result<Folder> Folder::MakeSub(std::string_view rel, mode_t mode) const {
  return walk(rel, true, mode);
}

Result<Folder> Folder::Child(std::string_view name) const {
  if (!plainName(name)) return Fail(badName(path_, name));
  way w{.shared = shared_};
  OSTREL_ASSIGN_OR_RETURN(opened o, openRule(fd_.get(), path_, std::string(name), kind::folder, w));
  return Folder(std::move(o.fd), std::move(o.path), w.shared);
}

Result<std::string> Folder::Entry(std::string_view want) const {
  auto m = MatchEntry(fd_.get(), want);
  if (!m) return Fail(Wrap(m.error(), "opening {}", PathOf(want)));
  NoteCaseTwin(path_, *m);
  return m->name.empty() ? std::string(want) : std::move(m->name);
}

Result<struct stat> Folder::Lstat(std::string_view name) const {
  if (!plainName(name)) return Fail(badName(path_, name));
  struct stat st{};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(SysError("examining " + PathOf(name), errno));
  return st;
}

Result<void> Folder::CheckOwnLink(std::string_view name) const {
  if (!plainName(name)) return Fail(badName(path_, name));
  struct stat st{};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(st.st_mode) && !trusted(st.st_uid))
    return Fail(ForeignLinkError(PathOf(name), st.st_uid));
  return {};
}

Result<UniqueFd> Folder::OpenFile(std::string_view name) const {
  if (!plainName(name)) return Fail(badName(path_, name));
  way w{.shared = shared_};
  OSTREL_ASSIGN_OR_RETURN(opened o, openRule(fd_.get(), path_, std::string(name), kind::file, w));
  return std::move(o.fd);
}

Result<void> Folder::CheckFile(std::string_view name, const struct stat& st) const {
  way w{.shared = shared_};
  OSTREL_RETURN_IF_ERROR(passFolder(fd_.get(), path_, w));
  return fileRule(st, PathOf(name), w.shared);
}

Result<std::string> Folder::ReadFile(std::string_view name, uint64_t maxBytes) const {
  OSTREL_ASSIGN_OR_RETURN(UniqueFd f, OpenFile(name));
  return ReadOpenFile(f.get(), PathOf(name), maxBytes);
}

Result<void> Folder::WriteFile(std::string_view name, std::string_view data,
                               const WriteOptions& opt) const {
  return WriteFileFrom(name, [&](const WritePiece& put) { return put(data); }, opt);
}

Result<void> Folder::WriteFileFrom(std::string_view name,
                                   const std::function<Result<void>(const WritePiece&)>& produce,
                                   const WriteOptions& opt) const {
  if (!plainName(name)) return Fail(badName(path_, name));
  OSTREL_RETURN_IF_ERROR(CheckOwnLink(name));
  return WriteFileAtomicFromAt(fd_.get(), name, PathOf(name), produce, opt);
}

Result<void> Folder::RemoveOwnFile(std::string_view name, const struct stat* want) const {
  if (!plainName(name)) return Fail(badName(path_, name));
  const std::string n(name);
  const std::string path = PathOf(name);
  struct stat st{};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(SysError("removing " + path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Fail(notOwnFile(path));
  if (want && (st.st_dev != want->st_dev || st.st_ino != want->st_ino))
    return Failf("{} is no longer the file looked at", path);
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return Fail(SysError("removing " + path, errno));
  return {};
}

Result<void> Folder::Rename(std::string_view from, std::string_view to) const {
  if (!plainName(from)) return Fail(badName(path_, from));
  if (!plainName(to)) return Fail(badName(path_, to));
  if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0)
    return Fail(SysError("renaming " + PathOf(from) + " to " + PathOf(to), errno));
  return {};
}

std::vector<std::string> Folder::List() const {
  std::vector<std::string> names;
  // A descriptor of its own: the listing moves its position.
  UniqueFd own(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return names;
  DIR* d = ::fdopendir(own.get());
  if (!d) return names;
  own.release();
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

Result<void> Folder::Sync() const {
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) return Fail(SysError("syncing " + path_, errno));
  return {};
}

std::vector<std::string> RemoveStaleTemps(const Folder& dir, int depth,
                                          std::chrono::nanoseconds maxAge, WallTime now) {
  if (!dir.IsOpen()) return {};
  return RemoveStaleTempsAt(dir.Fd(), dir.Path(), depth, maxAge, now);
}

}  // namespace ostrel::base
