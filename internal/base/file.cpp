/*
 * Replaces files by filling a randomly named temporary beside the target and renaming it over the
 * name, and reads regular files under a size cap. The whole-text and piecewise writers all end in
 * WriteFileAtomicFromAt, where a TempFile owns the temporary and removes it on any early return
 * before the rename. Readers compare a file's stamp before and after the copy and start again if
 * it moved. The clean-up and permission walks go through open folder descriptors rather than
 * paths, and failed system calls are mostly reported through SysError.
 */
#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/fd.h"

namespace ostrel::base {

// Sentinels are matched by identity through Is(), so callers can tell these cases apart without
// parsing the message text.
const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrForeignLink = Error::Sentinel("a symbolic link of another user");
const Error ErrNotRegular = Error::Sentinel("not a regular file");

Error SysError(std::string_view what, int err) {
  Error e(fmt::format("{}: {}", what, std::strerror(err)));
  // Only ENOENT gets the sentinel; other numbers survive just as text in the message.
  return err == ENOENT ? e.Matching(ErrNotExist) : e;
}

Error NotRegularError(const std::string& path, mode_t mode) {
  // Kept for a mode that none of the tests below recognise.
  std::string_view kind = "not a file";
  if (S_ISDIR(mode))
    kind = "a folder";
  else if (S_ISCHR(mode) || S_ISBLK(mode))
    kind = "a device";
  else if (S_ISFIFO(mode))
    kind = "a pipe";
  else if (S_ISSOCK(mode))
    kind = "a socket";
  return Error(fmt::format("{} is not a regular file ({})", path, kind)).Matching(ErrNotRegular);
}

FileStamp StampOf(const struct stat& st) {
  // Times become single nanosecond counts so that stamps compare as plain integers: 2 s and 5 ns
  // give 2000000005.
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

Result<FileStamp> StatFile(const std::string& path, bool follow) {
  struct stat st{};
  // lstat describes a link itself, so without follow the stamp is the link's own and not its
  // target's.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return Fail(SysError("examining " + path, errno));
  return StampOf(st);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             const WriteOptions& opt) {
  // The whole text goes through the piecewise writer as one piece, so both forms share the same
  // steps and failure handling.
  return WriteFileAtomicFrom(path, [&](const WritePiece& put) { return put(data); }, opt);
}

Result<void> WriteFileAtomicAt(int dirfd, std::string_view name, const std::string& path,
                               std::string_view data, const WriteOptions& opt) {
  return WriteFileAtomicFromAt(
      dirfd, name, path, [&](const WritePiece& put) { return put(data); }, opt);
}

Result<void> WriteFileAtomicFrom(const std::string& path,
                                 const std::function<Result<void>(const WritePiece&)>& produce,
                                 const WriteOptions& opt) {
  // The folder is opened once and the temporary created and renamed relative to it, so the two
  // steps can't land in two folders.
  const size_t slash = path.rfind('/');
  // A path ending in '/' leaves an empty name, which is refused below as EISDIR because there is
  // nothing to rename onto.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder we may write but not list still takes the file (its flush, if asked, then fails).
  if (!dir && errno == EACCES)
    dir.reset(::open(DirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // When the folder did open, errno says nothing about an empty name, so the error number is
  // chosen here.
  if (!dir || name.empty()) {
    const int err = !dir ? errno : EISDIR;
    // Six random bytes give the 12 hex digits of a temporary's name, so the message has the same
    // form as a failure inside TempFile::Create.
    return Fail(SysError("creating " + path + ".tmp-" + HexEncode(RandomBytes(6)), err));
  }
  return WriteFileAtomicFromAt(dir.get(), name, path, produce, opt);
}

Result<TempFile> TempFile::Create(int dirfd, std::string_view name, const std::string& path,
                                  mode_t mode) {
  TempFile t;
  t.name_ = std::string(name);
  t.path_ = path;
  // Only a name collision (EEXIST) leads to another try, each with fresh random digits; any other
  // failure returns at once.
  for (int attempt = 0; attempt < 16 && !t.fd_; ++attempt) {
    const std::string suffix = ".tmp-" + HexEncode(RandomBytes(6));
    t.tmpName_ = t.name_ + suffix;
    t.tmpPath_ = path + suffix;
    // O_EXCL makes creation fail if the name exists in any form, so the descriptor belongs to a
    // file made by this call.
    t.fd_.reset(::openat(dirfd, t.tmpName_.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!t.fd_ && errno != EEXIST) return Fail(SysError("creating " + t.tmpPath_, errno));
  }
  if (!t.fd_) return Fail(SysError("creating " + t.tmpPath_, EEXIST));
  // Until this is set, dirfd_ is -1 and Rollback unlinks nothing, so a name that collided with
  // someone else's file is not removed.
  t.dirfd_ = dirfd;  // from here on, removed unless committed
  // The umask may have narrowed the mode at creation; set it exactly.
  if (::fchmod(t.fd_.get(), mode) != 0)
    return Fail(SysError("setting mode of " + t.tmpPath_, errno));
  return t;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // Drops the temporary this object already owns before its names are overwritten; afterwards
    // nothing would know which file to remove.
    Rollback();
    // The source is left with -1, so its destructor cannot unlink the file that has just changed
    // hands.
    dirfd_ = std::exchange(o.dirfd_, -1);
    fd_ = std::move(o.fd_);
    name_ = std::move(o.name_);
    tmpName_ = std::move(o.tmpName_);
    path_ = std::move(o.path_);
    tmpPath_ = std::move(o.tmpPath_);
    committed_ = std::exchange(o.committed_, false);
  }
  return *this;
}

Result<void> TempFile::Close() {
  // The temporary stays owned after a failed close, so destruction still removes it.
  if (auto c = fd_.Close(); !c) return Fail(Wrap(c.error(), "closing {}", tmpPath_));
  return {};
}

Result<void> TempFile::Commit() {
  // Both names are resolved in the same open folder, which keeps the rename within one file system
  // and independent of the path's current meaning.
  if (::renameat(dirfd_, tmpName_.c_str(), dirfd_, name_.c_str()) != 0)
    return Fail(SysError("renaming " + tmpPath_ + " to " + path_, errno));
  committed_ = true;
  return {};
}

std::string TempFile::Keep() {
  fd_.reset();
  // Forgetting the folder is what disarms Rollback; the file then belongs to the caller, who has
  // to link or remove it.
  dirfd_ = -1;
  return tmpPath_;
}

// Runs from the destructor, from move assignment and on request. Resetting dirfd_ makes a second
// call do nothing, and a committed file is spared because its temporary name is gone.
void TempFile::Rollback() {
  fd_.reset();
  if (dirfd_ >= 0 && !committed_) ::unlinkat(dirfd_, tmpName_.c_str(), 0);
  dirfd_ = -1;
}

Result<void> WriteFileAtomicFromAt(int dirfd, std::string_view name, const std::string& path,
                                   const std::function<Result<void>(const WritePiece&)>& produce,
                                   const WriteOptions& opt) {
  // From here until Commit, each early return destroys t, which removes the temporary and leaves
  // the target untouched.
  OSTREL_ASSIGN_OR_RETURN(TempFile t, TempFile::Create(dirfd, name, path, opt.mode));
  const std::string& tmp = t.Path();
  const WritePiece put = [&](std::string_view piece) -> Result<void> {
    if (auto w = WriteFully(t.Fd(), piece); !w) return Fail(Wrap(w.error(), "writing {}", tmp));
    return {};
  };
  OSTREL_RETURN_IF_ERROR(produce(put));
  // The bytes are flushed before the rename; otherwise a crash could leave the final name pointing
  // at a file whose contents never reached the disk.
  if (opt.sync && ::fsync(t.Fd()) != 0) return Fail(SysError("syncing " + tmp, errno));
  // A second descriptor outlives the close, for the stamp after the rename (which changes the
  // file's ctime).
  UniqueFd kept;
  if (opt.written) {
    kept.reset(::fcntl(t.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!kept) return Fail(SysError("duplicating the descriptor of " + tmp, errno));
  }
  // Closing comes before the rename so that a write error reported only at close still stops the
  // old file from being replaced.
  OSTREL_RETURN_IF_ERROR(t.Close());
  OSTREL_RETURN_IF_ERROR(t.Commit());
  if (opt.written) {
    struct stat st{};
    // Examined through the descriptor and not the path, which by now could name a file renamed
    // there by another process.
    if (::fstat(kept.get(), &st) != 0) return Fail(SysError("examining " + path, errno));
    *opt.written = StampOf(st);
  }
  // Flushing the folder makes the rename itself durable. EINVAL is accepted because some file
  // systems cannot sync a folder. Any other failure is returned although the new file is already
  // in place.
  if (opt.sync && ::fsync(dirfd) != 0 && errno != EINVAL)
    return Fail(SysError("syncing " + DirName(path), errno));
  return {};
}

namespace {

Error notRegular(const std::string& path, mode_t mode) { return NotRegularError(path, mode); }

Error isLink(const std::string& path) {
  return Error(fmt::format("{} is a symbolic link; refusing to follow it", path));
}

// A file that changes during each of this many reads fails.
constexpr int kReadTries = 4;

// One read of the file: the copy, and whether the file kept one version across the read.
struct oneRead {
  std::string text;
  bool whole = false;
};

// One read of the open file fd from its start.
Result<oneRead> readOpenOnce(int fd, const std::string& path, uint64_t maxBytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(SysError("examining " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(path, st.st_mode));
  // Refuses by the reported size before anything is read or reserved; the loop checks again
  // because that size can be out of date.
  if (static_cast<uint64_t>(st.st_size) > maxBytes)
    return Failf("{}: file larger than {} bytes", path, maxBytes);
  const FileStamp before = StampOf(st);
  oneRead out;
  out.text.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    // The offset is the amount copied so far, so the copy starts at byte 0 wherever the
    // descriptor's own position is, and leaves that position alone.
    auto n = ReadFullyAt(fd, buf, sizeof buf, static_cast<int64_t>(out.text.size()));
    if (!n) return Fail(Wrap(n.error(), "reading {}", path));
    if (*n == 0) break;
    // The file may grow while it is read.
    if (out.text.size() + *n > maxBytes)
      return Failf("{}: file larger than {} bytes", path, maxBytes);
    out.text.append(buf, *n);
  }
  if (::fstat(fd, &st) != 0) return Fail(SysError("examining " + path, errno));
  // Compares device, inode, size and both times, so a rewrite that ends at the same length still
  // shows through its times.
  out.whole = StampOf(st) == before;
  return out;
}

Result<oneRead> readOnce(const std::string& path, uint64_t maxBytes, bool follow) {
  // Look before opening, so a pipe (whose open would wait for a writer) or a device is never
  // opened; and again on the descriptor, in case the path was replaced in between. O_NONBLOCK
  // keeps that open from waiting should a pipe appear there; it changes nothing for a regular
  // file.
  struct stat st{};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return Fail(SysError("opening " + path, errno));
  // Reached only without follow, since stat resolves links and so does not report one.
  if (S_ISLNK(st.st_mode)) return Fail(isLink(path));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(path, st.st_mode));
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  UniqueFd f(::open(path.c_str(), flags));
  // With O_NOFOLLOW, ELOOP means that a link took the name between the look and the open.
  if (!f && errno == ELOOP && !follow) return Fail(isLink(path));
  if (!f) return Fail(SysError("opening " + path, errno));
  return readOpenOnce(f.get(), path, maxBytes);
}

Result<std::string> readFile(const std::string& path, uint64_t maxBytes, bool follow) {
  // Only a copy taken during a change is tried again; an error from readOnce ends the loop at
  // once. The path is opened anew each time, so a file renamed into place meanwhile is picked up.
  for (int i = 0; i < kReadTries; ++i) {
    OSTREL_ASSIGN_OR_RETURN(oneRead r, readOnce(path, maxBytes, follow));
    if (r.whole) return std::move(r.text);
  }
  return Failf("{} changed while it was read", path);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes) {
  return readFile(path, maxBytes, true);
}

Result<std::string> ReadFileNoFollow(const std::string& path, uint64_t maxBytes) {
  return readFile(path, maxBytes, false);
}

Result<std::string> ReadOpenFile(int fd, const std::string& path, uint64_t maxBytes) {
  // The same file each time (a rewrite in place is read again; one renamed over it is not this
  // file).
  for (int i = 0; i < kReadTries; ++i) {
    OSTREL_ASSIGN_OR_RETURN(oneRead r, readOpenOnce(fd, path, maxBytes));
    if (r.whole) return std::move(r.text);
  }
  return Failf("{} changed while it was read", path);
}

// For "a.tmp-0123456789ab" the last 12 characters are the digits and the head is "a.tmp-", longer
// than the mark, so it matches. A bare ".tmp-0123456789ab" does not, and neither do uppercase
// digits.
bool IsAtomicTemp(std::string_view name) {
  constexpr size_t kDigits = 12;  // WriteFileAtomic's 6 random bytes in hexadecimal
  if (name.size() < kDigits) return false;
  std::string_view tail = name.substr(name.size() - kDigits);
  for (char c : tail)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  const std::string_view head = name.substr(0, name.size() - kDigits);
  // Something must come before the mark.
  auto marked = [&](std::string_view mark) {
    return head.size() > mark.size() && head.ends_with(mark);
  };
  return marked(".tmp-") || marked(".zip.part-");
}

namespace {

// Each entry of the folder open at dfd (names other than "." and ".."); the descriptor stays
// the caller's.
template <class F>
void eachEntry(int dfd, F&& f) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
  // on a copy.
  int copy = ::dup(dfd);
  if (copy < 0) return;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return;
  }
  // Names are collected and the listing closed before f runs, so f may remove entries or descend
  // into folders without disturbing readdir.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) f(n);
}

// The folder name inside dfd, opened without following a link.
int openFolder(int dfd, const std::string& name) {
  return ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder the caller names (a link to it is the user's choice and is followed).
int openRoot(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Depth counts the levels still allowed below this folder: at 0 its files are handled but its
// subfolders are skipped.
void removeStale(int dfd, const std::string& dir, int depth, WallTime cutoff,
                 std::vector<std::string>& removed) {
  eachEntry(dfd, [&](const std::string& name) {
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      if (depth <= 0) return;
      // O_NOFOLLOW in openFolder covers the gap after fstatat: if a link has replaced the folder,
      // the open fails and the entry is passed over.
      UniqueFd sub(openFolder(dfd, name));
      if (sub) removeStale(sub.get(), JoinPath(dir, name), depth - 1, cutoff, removed);
      return;
    }
    // All three must hold before a removal: a regular file, owned by the effective user, with a
    // temporary's name.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !IsAtomicTemp(name)) return;
    auto changed = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file changed exactly at the cutoff stays; only strictly older ones go.
    if (changed >= cutoff) return;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) removed.push_back(JoinPath(dir, name));
  });
}

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

Result<void> tighten(int dfd, const std::string& dir, int depth,
                     std::vector<std::string>& changed) {
  struct stat st{};
  if (::fstat(dfd, &st) != 0) return Fail(SysError("examining " + dir, errno));
  // A folder of another owner ends the walk here without an error, so nothing below it is changed
  // either.
  if (st.st_uid != ::geteuid()) return {};
  if (st.st_mode & kOthersWrite) {
    // Done before the entries are listed: once others cannot write here, they cannot swap a
    // checked name for a link before its mode is set.
    if (::fchmod(dfd, 0700) != 0) return Fail(SysError("setting mode of " + dir, errno));
    changed.push_back(dir);
  }
  // eachEntry has no way to stop early, so the first error is kept here and the remaining entries
  // return at once.
  std::optional<Error> failed;
  eachEntry(dfd, [&](const std::string& name) {
    if (failed) return;
    std::string path = JoinPath(dir, name);
    struct stat e{};
    if (::fstatat(dfd, name.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0 || e.st_uid != ::geteuid())
      return;
    if (S_ISDIR(e.st_mode)) {
      if (depth <= 0) return;
      UniqueFd sub(openFolder(dfd, name));
      // A subfolder that cannot be opened is passed over, unlike a failed mode change, which ends
      // the walk.
      if (!sub) return;
      if (auto r = tighten(sub.get(), path, depth - 1, changed); !r) failed = r.error();
      return;
    }
    // Files without group or other write permission keep their mode: 0644 stays as it is, while
    // 0664 becomes 0600.
    if (!S_ISREG(e.st_mode) || !(e.st_mode & kOthersWrite)) return;
    // The folder is no longer open to others here, so the name still is this regular file.
    if (::fchmodat(dfd, name.c_str(), 0600, 0) != 0) {
      failed = SysError("setting mode of " + path, errno);
      return;
    }
    changed.push_back(path);
  });
  if (failed) return Fail(*failed);
  return {};
}

}  // namespace

std::vector<std::string> RemoveStaleTemps(const std::string& dir, int depth,
                                          std::chrono::nanoseconds maxAge, WallTime now) {
  UniqueFd d(openRoot(dir));
  // A folder that cannot be opened gives an empty list, so callers cannot tell it from one with
  // nothing to remove.
  if (!d) return {};
  return RemoveStaleTempsAt(d.get(), dir, depth, maxAge, now);
}

std::vector<std::string> RemoveStaleTempsAt(int dirfd, const std::string& dir, int depth,
                                            std::chrono::nanoseconds maxAge, WallTime now) {
  std::vector<std::string> removed;
  // Turns the age into a fixed moment, so the whole walk uses one cutoff however long it takes.
  removeStale(dirfd, dir, depth, now - std::chrono::duration_cast<WallTime::duration>(maxAge),
              removed);
  return removed;
}

Result<std::vector<std::string>> TightenModes(const std::string& dir, int depth) {
  std::vector<std::string> changed;
  UniqueFd d(openRoot(dir));
  if (!d) {
    // A missing folder has nothing to tighten, so the list returned is empty and counts as
    // success.
    if (errno == ENOENT) return changed;
    if (errno == ENOTDIR) return Failf("{} is not a folder", dir);
    return Fail(SysError("opening " + dir, errno));
  }
  OSTREL_RETURN_IF_ERROR(tighten(d.get(), dir, depth, changed));
  return changed;
}

Error ForeignLinkError(const std::string& path, uid_t uid) {
  return Error(fmt::format("{} is a symbolic link of another user (uid {}); not following it", path,
                           uid))
      .Matching(ErrForeignLink);
}

bool OthersMayWrite(const struct stat& folder) {
  // Root counts as ours because it can change any folder anyway; a root-owned folder with mode
  // 0775 is still refused for its group write bit.
  const bool ours = folder.st_uid == ::geteuid() || folder.st_uid == 0;
  return !ours || (folder.st_mode & kOthersWrite) != 0;
}

Result<void> MayFollowLink(const std::string& path, const struct stat& link,
                           const struct stat& holder) {
  // The owner is tested first, so a foreign link in a shared folder is reported with its uid and
  // not as a folder problem.
  if (link.st_uid != ::geteuid() && link.st_uid != 0)
    return Fail(ForeignLinkError(path, link.st_uid));
  if (OthersMayWrite(holder))
    return Fail(
        Error(
            fmt::format("{} is a symbolic link in a folder other users may write; not following it",
                        path))
            .Matching(ErrForeignLink));
  return {};
}

// Walks rel one part at a time, pairing each with the folder that holds it. For root "/g" and rel
// "a//b" it looks at "/g/a" held by "/g", skips the empty part, then looks at "/g/a/b" held by
// "/g/a".
Result<void> CheckOwnLinks(const std::string& root, std::string_view rel) {
  std::string path = root;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty()) continue;
    const std::string holder = path;
    path = JoinPath(path, part);
    struct stat st{}, dir{};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) continue;
    // stat follows links here because the holder may itself be a link that passed the rule a step
    // earlier; what counts is who may write the real folder.
    if (::stat(holder.c_str(), &dir) != 0) return {};
    OSTREL_RETURN_IF_ERROR(MayFollowLink(path, st, dir));
  }
  return {};
}

Result<void> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st{};
  // Most calls find the folder there already: one look instead of a mkdir of every part.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Starting at 1 skips a leading '/', so no empty part is created. For "/a/b" the loop makes "/a"
  // and then "/a/b", where no further slash is found and it ends.
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    // EEXIST is accepted for anything of that name, even a file; the check after the loop catches
    // a final part that is not a folder. The process umask may narrow the mode given.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return Fail(SysError("creating " + part, errno));
    if (pos == std::string::npos) break;
  }
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("examining " + path, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", path);
  return {};
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // Only the last slash counts, so "a/b/" gives "a/b", not "a".
  return path.substr(0, slash);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Slashes are trimmed on both sides of the joint: "/a//" and "/b" give "/a/b", and "/" with "b"
// gives "/b". An empty part adds no slash, so the other comes back unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out != "/") out += '/';
  out += b;
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it has until all n are filled. With n of 0 it makes no call.
  for (size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Only a kernel without getrandom (before 3.17) fails here; nothing can go on without
      // random bytes.
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace ostrel::base
