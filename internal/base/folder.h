// Folders held open: the way the program writes and removes inside a folder that other users may
// write to (the game folder, shared through a group's Wine prefix or Steam library). A path that
// is checked and then opened again by name can be redirected in between (a folder swapped for a
// symbolic link); a folder held by its descriptor can't: every name below is created, renamed and
// removed relative to it, so a swap at any moment leaves the write in the real folder or makes it
// fail, never elsewhere.
//
//   auto game = base::Folder::Open(gameDir);                          // the user's choice
//   if (!game) return Fail(game.error());
//   auto addon = game->MakeSub("Interface/AddOns/!!OstrelLink", 0755);
//   if (!addon) return Fail(addon.error());                           // ErrForeignLink, ...
//   auto name = addon->Entry("Links.lua");                            // as Wine spells it
//   if (!name) return Fail(name.error());
//   OSTREL_RETURN_IF_ERROR(addon->WriteFile(*name, text, {.mode = 0600, .sync = false}));
//
// The rules. Each name of a way below a folder is matched as Wine matches it (MatchEntry: the
// exact spelling, else the first listed entry equal to it without regard to ASCII case; a second
// such entry is noted with NoteCaseTwin) and opened relative to its parent with O_NOFOLLOW. A
// symbolic link is followed only where no other user could have put it (MayFollowLink: the
// player, the effective user, or root owns it, and no one else may add names to the folder
// holding it, which a sticky folder does not stop): the link is looked at with
// fstatat(AT_SYMLINK_NOFOLLOW), and confirmed with fstat on the link itself, opened with O_PATH |
// O_NOFOLLOW (owner, device and inode of what was looked at); its text is read from that
// descriptor and followed name by name under the same rules (exact names there: the kernel
// resolves a link's text, not Wine). A link the rule refuses fails, matching ErrForeignLink; a
// link to nothing fails as missing. A file is opened for reading only when it is a regular file of
// the player's ("<path> is not a regular file of this user") and, where its way has passed a folder
// others may write (OthersMayWrite: this folder, one on the way to it, or one a link on the way
// passes), has one name, st_nlink 1 on the descriptor opened ("<path> has more than one name (2);
// not reading it", matching ErrNotRegular): the game writes each file under one name, and where
// fs.protected_hardlinks is 0 another user may give any file of the player's a second name in a
// folder they may write. A missing folder is created (MakeSub) in the given spelling only where
// no entry of any case exists, never inside what a link leads to. Files are written as
// "<name>.tmp-<12 hex digits>" created with O_CREAT | O_EXCL | O_NOFOLLOW in the folder, then
// renamed over the name (renameat), so a file of more names is never written through; a file is
// removed (unlinkat) only after fstatat finds a regular file of the player's there, and only that
// name goes.
//
// Cost: opening a way costs, per name, one listing of its parent (MatchEntry, to find a twin) and
// two or three system calls. Threads: a Folder is a value (move-only); its operations only read
// the descriptor and may run on any thread. Errors: the system's, as "<what> <path>: <strerror>",
// with ErrNotExist for a missing entry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"

namespace ostrel::base {

// The names of a way below a folder ("Interface/AddOns"), empty parts and "." left out.
std::vector<std::string_view> PathParts(std::string_view rel);

class Folder {
 public:
  Folder() = default;
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  // The folder at path, as the kernel resolves it: links on the way are followed, whoever owns
  // them, since the path is the caller's choice (the game folder the user named, a test's
  // folder). Fails with "opening <path>: ..." (ErrNotExist when missing) or "<path> is not a
  // folder".
  static Result<Folder> Open(const std::string& path);
  // The folder at path (the game folder the player chose or the search found), walked name by
  // name from the root (or the current folder): links are followed as the kernel follows them
  // while every folder on the way is one no other user may write, and from the first one others
  // may write on (OthersMayWrite, a sticky one such as /tmp included), under the link rule and
  // the file rule, as below a held folder. So the player's own links in their own folders (a
  // Wine prefix's drive, a Steam library) lead on, and a folder of the way that another user may
  // swap for a link takes none of theirs, nor one of the player's they moved there. Path() is
  // path as given. Fails as Sub does.
  static Result<Folder> OpenShared(const std::string& path);

  // The folder rel below this one ("Interface/AddOns"; empty parts and "." skipped, ".." refused),
  // each name matched as Wine matches it and opened under the link rule. Fails with ErrNotExist
  // when a name has no entry of any case, "<path> is not a folder" when it names something else,
  // ErrForeignLink at a link the rule refuses.
  Result<Folder> Sub(std::string_view rel) const;
  // Sub, creating each missing folder in rel's spelling with mode (mkdirat, under the umask) where
  // no entry of any case exists.
  Result<Folder> MakeSub(std::string_view rel, mode_t mode) const;
  // The folder of exactly this name (one the listing gave), under the link rule; no case matching.
  Result<Folder> Child(std::string_view name) const;

  bool IsOpen() const { return bool(fd_); }
  int Fd() const { return fd_.get(); }
  // The path the folder was reached by, each name as found: for messages and for callers that
  // name the folder to others (it may lead elsewhere by now).
  const std::string& Path() const { return path_; }
  std::string PathOf(std::string_view name) const { return JoinPath(path_, name); }

  // The entry Wine takes for want here: its own spelling, or want itself when none of any case
  // exists (what a write then creates). A twin is noted (NoteCaseTwin). Fails only when the
  // folder can't be listed.
  Result<std::string> Entry(std::string_view want) const;

  // What fstatat says of name here, a link not followed. "examining <path>: ..." on failure.
  Result<struct stat> Lstat(std::string_view name) const;

  // Fails, matching ErrForeignLink with CheckOwnLinks' text, when name here is a symbolic link
  // of another user (neither the player nor root), whatever folder holds it: the check of a
  // writer, which replaces a link and never follows it; anything else, or nothing, passes.
  Result<void> CheckOwnLink(std::string_view name) const;

  // Opens the regular file name here for reading (O_NONBLOCK, so a pipe never waits), a link
  // followed only under the link rule. Refuses anything else as ReadFile does ("<path> is not a
  // regular file (a folder)"), a file of another owner ("<path> is not a regular file of this
  // user"), and below a folder others may write a file of more than one name.
  Result<UniqueFd> OpenFile(std::string_view name) const;
  // The file rule of OpenFile for a file name here that st describes (fstat of a descriptor
  // opened here, or fstatat of the entry), for a caller that opens the entry itself: the same
  // refusals.
  Result<void> CheckFile(std::string_view name, const struct stat& st) const;
  // The whole of the regular file name here, as ReadFile reads a file (size cap, read again when
  // it changed while it was read), opened with OpenFile.
  Result<std::string> ReadFile(std::string_view name, uint64_t maxBytes) const;

  // WriteFileAtomic into this folder: the temporary is created here with O_EXCL | O_NOFOLLOW and
  // renamed over name with renameat; with opt.sync the file and then this folder are flushed.
  // A link at name is replaced, never followed; one of another user refuses the write
  // (ErrForeignLink) and leaves it.
  Result<void> WriteFile(std::string_view name, std::string_view data,
                         const WriteOptions& opt = {}) const;
  Result<void> WriteFileFrom(std::string_view name,
                             const std::function<Result<void>(const WritePiece&)>& produce,
                             const WriteOptions& opt = {}) const;

  // Removes name here when fstatat finds a regular file of the player's there; otherwise leaves
  // it and fails ("<path> is not a regular file of this user"; ErrNotExist when nothing is
  // there). want, when given, must also be its device and inode (the file the caller looked at).
  Result<void> RemoveOwnFile(std::string_view name, const struct stat* want = nullptr) const;

  // Renames from over to, both here (renameat): "renaming <from> to <to>: ..." on failure.
  Result<void> Rename(std::string_view from, std::string_view to) const;

  // The names here, "." and ".." left out, in the listing's order; none when it can't be listed.
  std::vector<std::string> List() const;

  // fsync of the folder (a file system that can't flush a folder counts as done).
  Result<void> Sync() const;

 private:
  Folder(UniqueFd fd, std::string path, bool shared = false)
      : fd_(std::move(fd)), path_(std::move(path)), shared_(shared) {}
  Result<Folder> walk(std::string_view rel, bool create, mode_t mode) const;

  UniqueFd fd_;
  std::string path_;
  // Whether the way here passed a folder others may write (this one is looked at anew each time):
  // files below may carry names other users gave them.
  bool shared_ = false;
};

// A folder handed to a call that works below it: one held (the game folder the start opened
// once, and holds for the run), or a path, opened with Folder::OpenShared at each use (a tool's or
// a test's folder). Refers to what it was made from, which must outlive it.
class FolderArg {
 public:
  FolderArg(const Folder& held) : held_(&held) {}       // NOLINT: either converts
  FolderArg(const std::string& path) : path_(&path) {}  // NOLINT
  // The folder held when there is one, else the path.
  FolderArg(const std::shared_ptr<const Folder>& held, const std::string& path)
      : held_(held.get()), path_(held ? nullptr : &path) {}
  // A descriptor of its own of the folder held, or the path opened now.
  Result<Folder> Open() const { return held_ ? held_->Sub("") : Folder::OpenShared(*path_); }
  // The folder rel below it (Folder::Sub), the folder held used as it is.
  Result<Folder> Sub(std::string_view rel) const {
    if (held_) return held_->Sub(rel);
    OSTREL_ASSIGN_OR_RETURN(Folder f, Folder::OpenShared(*path_));
    return f.Sub(rel);
  }
  const std::string& Path() const { return held_ ? held_->Path() : *path_; }

 private:
  const Folder* held_ = nullptr;
  const std::string* path_ = nullptr;
};

// RemoveStaleTemps in an open folder: WriteFileAtomic's temporaries last changed more than maxAge
// before now, here and in its folders down to depth levels below (never through a link); only
// the player's own regular files, each removed with unlinkat after fstatat found it so. Gives the
// paths removed.
std::vector<std::string> RemoveStaleTemps(const Folder& dir, int depth,
                                          std::chrono::nanoseconds maxAge, WallTime now);

}  // namespace ostrel::base
