// Files: reading with a size cap, and the one way the program writes a file it owns (a unique
// temporary in the same folder, then one rename, so readers see the old or the new bytes).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"

struct stat;

namespace ostrel::base {

// Matched by errors about a file or folder that does not exist.
extern const Error ErrNotExist;

// An error for a failed system call: "<what>: <strerror>", matching ErrNotExist for ENOENT.
Error SysError(std::string_view what, int err);

// What stat(2) says of a file's identity, size and times. Equal stamps of one path at two
// moments mean no write, rename or change of its attributes happened in between, except one
// that fell within the same tick of the file system's clock as the last change (the caller that
// relies on a stamp must allow for that tick: see the times it took the stamp at).
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // last change of the bytes (which a program may set back)
  int64_t ctimeNs = 0;  // last change of the bytes or of the file's entry (never set back)
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of a file, links followed (follow) or not; the stamp of what stat(2) gave.
Result<FileStamp> StatFile(const std::string& path, bool follow = true);
FileStamp StampOf(const struct stat& st);

struct WriteOptions {
  mode_t mode = 0600;
  // Flush the file and its folder to disk before and after the rename (data files: state,
  // keys, settings). Addon files the game reads don't need it.
  bool sync = true;
  // When set, given the stamp of the file written, read through a descriptor of it after the
  // rename: the file this write put in place, even if another process has renamed its own over
  // it since.
  FileStamp* written = nullptr;
};

// Writes data to path atomically: a temporary "<name>.tmp-<random>" created with O_EXCL in the
// same folder, the mode set, optionally fsynced, then renamed over path (and the folder fsynced).
// The temporary is removed on every failure.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             const WriteOptions& opt = {});

// WriteFileAtomic of the file `name` (a plain name, no '/') in the open folder dirfd, for a
// folder held by its descriptor (base::Folder): the temporary is created there with O_CREAT |
// O_EXCL | O_NOFOLLOW and renamed over name with renameat, so the write stays in that folder
// whatever happens to the path it was reached by. path is the file's path, for the messages (and
// its folder's, for a failed flush of the folder).
Result<void> WriteFileAtomicAt(int dirfd, std::string_view name, const std::string& path,
                               std::string_view data, const WriteOptions& opt = {});

// The one temporary every writer below a folder makes: "<name>.tmp-<12 hex digits>" (the name
// IsAtomicTemp knows, so the start's clean-up finds what a killed write left), created with
// O_CREAT | O_EXCL | O_NOFOLLOW in the open folder dirfd and given the mode exactly. Commit renames
// it over name (renameat), the descriptor staying open; a temporary not committed is removed
// (Rollback, or at destruction). The folder's descriptor must outlive it.
class TempFile {
 public:
  // path: the final file's path, for the messages.
  static Result<TempFile> Create(int dirfd, std::string_view name, const std::string& path,
                                 mode_t mode);
  TempFile() = default;
  TempFile(TempFile&& o) noexcept { *this = std::move(o); }
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile() { Rollback(); }

  int Fd() const { return fd_.get(); }
  // The temporary's own path, for the messages.
  const std::string& Path() const { return tmpPath_; }
  // Closes the temporary's descriptor, with the error a failed write-back gives at close.
  Result<void> Close();
  // Renames the temporary over the name (an open descriptor stays open).
  Result<void> Commit();
  // Closes and removes the temporary, unless committed.
  void Rollback();
  // Closes the temporary and leaves it in place, for a caller that puts it under its name in
  // another way (a hard link, so that an existing file is never replaced); gives its path.
  std::string Keep();

 private:
  int dirfd_ = -1;
  UniqueFd fd_;
  std::string name_, tmpName_, path_, tmpPath_;
  bool committed_ = false;
};

// Where WriteFileAtomicFrom's producer hands the text, piece by piece; a failed write is returned
// and ends the producer.
using WritePiece = std::function<Result<void>(std::string_view piece)>;

// WriteFileAtomic for a text put together piece by piece (a large file need never be held
// whole): produce hands the pieces, in order, to the function it is given. An error that
// produce returns, its own or a write's, is returned and the temporary removed; path is then
// left as it was.
Result<void> WriteFileAtomicFrom(const std::string& path,
                                 const std::function<Result<void>(const WritePiece&)>& produce,
                                 const WriteOptions& opt = {});
// WriteFileAtomicFrom into the open folder dirfd, as WriteFileAtomicAt.
Result<void> WriteFileAtomicFromAt(int dirfd, std::string_view name, const std::string& path,
                                   const std::function<Result<void>(const WritePiece&)>& produce,
                                   const WriteOptions& opt = {});

// The whole of a regular file (links followed), refusing one larger than maxBytes ("<path>:
// file larger than N bytes") and anything that is not a regular file: a folder, a device such as
// /dev/zero, a pipe or a socket ("<path> is not a regular file (a folder)"), which is never
// opened for reading in a way that could block or read without end. Every caller states the
// largest file it expects. A file whose stamp moves while it is read is read again, a few times,
// and one that changes during every read fails ("<path> changed while it was read"): a file that
// another process rewrites in place (truncates, then writes again, as the game does with its
// saved files) can give a copy that is neither version, the old text in one part and zeros or the
// new text where the kernel dropped the old pages.
Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes);

// ReadFile's refusal of what is not a regular file: "<path> is not a regular file (a folder)"
// (a device, a pipe, a socket, not a file), for a mode that stat gave; matches ErrNotRegular.
extern const Error ErrNotRegular;
Error NotRegularError(const std::string& path, mode_t mode);

// ReadFile of a file already open (fd, at any position; path names it in the messages): the
// same refusals, cap and reading again while the file changes under the read.
Result<std::string> ReadOpenFile(int fd, const std::string& path, uint64_t maxBytes);

// ReadFile for files of our own that must be the file named, never one reached through a
// symbolic link (keys and state): a link, even a dangling one, is refused ("<path> is a symbolic
// link; refusing to follow it"), and the file is opened with O_NOFOLLOW.
Result<std::string> ReadFileNoFollow(const std::string& path, uint64_t maxBytes);

// Whether a file name is one of WriteFileAtomic's temporaries (TempFile's): any name followed by
// ".tmp-" and 12 lowercase hexadecimal digits; or a zip's part file of the same digits
// ("<name>.zip.part-<hex>"), the temporary of the combat logs' tidying in earlier versions.
bool IsAtomicTemp(std::string_view name);

// Removes WriteFileAtomic's temporaries last changed more than maxAge before now, in dir and in
// its folders down to depth levels below it: the leftovers of a write whose process was killed.
// A younger one may be another process's write in progress and stays. Only regular files this
// user (the effective user ID) owns are removed, and links below dir are never followed (a folder
// others can write may hold another user's file of such a name, or a link to one of ours); what
// can't be read or removed is passed over. Gives the paths removed.
std::vector<std::string> RemoveStaleTemps(const std::string& dir, int depth,
                                          std::chrono::nanoseconds maxAge, WallTime now);
// RemoveStaleTemps in the open folder dirfd (dir: its path, for the paths given back).
std::vector<std::string> RemoveStaleTempsAt(int dirfd, const std::string& dir, int depth,
                                            std::chrono::nanoseconds maxAge, WallTime now);

// Makes a folder of ours private when other users may write to it: dir and the folders below it
// down to depth levels become 0700, and their regular files 0600, wherever the group or others
// have write permission. Only what this user owns is changed, and links below dir are never
// followed (a folder is tightened before its entries, so none can be swapped for a link
// meanwhile). A missing dir changes nothing. Gives the paths changed.
Result<std::vector<std::string>> TightenModes(const std::string& dir, int depth);

// Matched by CheckOwnLinks's error and base::Folder's: a symbolic link of another user on the way
// to a path, or one the link rule refuses (in a folder other users may write).
extern const Error ErrForeignLink;

// The error CheckOwnLinks (and base::Folder) gives for the link at path, of owner uid:
// "<path> is a symbolic link of another user (uid N); not following it", matching ErrForeignLink.
Error ForeignLinkError(const std::string& path, uid_t uid);

// Whether someone besides the player (the effective user) and root may add or rename entries in
// the folder that st describes: its owner is another user, or the group or others may write it.
// A sticky folder is one of those: anyone who may write it may still add a name there, or rename
// one in from a folder they may write; the sticky bit only keeps them from removing or renaming
// the names of others.
bool OthersMayWrite(const struct stat& folder);

// The link rule, the one place it is written: a symbolic link (link, as fstatat gave it without
// following it) in the folder holder is followed only where no other user could have put it there:
// the player or root owns it and no one else may write holder (OthersMayWrite). A link's owner
// alone proves nothing: whoever may write its folder may move a link of the player's there (Wine
// makes such links) or hard-link one. Fails, matching ErrForeignLink, with ForeignLinkError for a
// link of another owner and "<path> is a symbolic link in a folder other users may write; not
// following it" for one of the player's in such a folder.
Result<void> MayFollowLink(const std::string& path, const struct stat& link,
                           const struct stat& holder);

// Whether the way from root to root/rel may be followed under MayFollowLink: a folder that others
// can write (a game folder shared through a group) may hold a link another user planted or moved
// there, pointing at files of ours. Every part of rel (each folder on the way, and the last name)
// that is a symbolic link must pass the rule in the folder that holds it; root itself is the
// caller's choice and is not looked at. A part that does not exist ends the look (no link can be
// met below it yet), as does one that can't be examined (what the caller does there then fails on
// its own). Fails, matching ErrForeignLink, at the first link the rule refuses. A check, not a
// lock: it tells what the path is now, and a write that opens the path again by name may be
// redirected in between; writes inside a folder others can write go through base::Folder.
Result<void> CheckOwnLinks(const std::string& root, std::string_view rel);

// Creates a folder and its missing parents with the given mode (existing ones are left alone).
Result<void> MakeDirs(const std::string& path, mode_t mode = 0700);

// Whether a path exists (following links).
bool Exists(const std::string& path);

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string DirName(const std::string& path);

// Joins path parts with single slashes.
std::string JoinPath(std::string_view a, std::string_view b);

// Random bytes from the system's generator (getrandom(2)).
std::string RandomBytes(size_t n);

}  // namespace ostrel::base
