// The restore addon "!!OstrelRestore". The game can leave an addon's saved variable empty at
// load even though the saved file holds it; to protect the main addon's data this package keeps
// a copy of every saved variable of OstrelHollowmere, account-wide and per character, in a
// generated addon that sets each variable the game left nil, as the main addon loads, and
// leaves every variable the game did load alone.
//
// A Restorer scans the game folder's WTF tree for the main addon's saved files, turns each saved
// variable into a Lua block, and writes Account.lua and Characters.lua beside the fixed
// !!OstrelRestore.toc and Restore.lua. Each character's blocks run only for that character;
// when the account-wide blocks could reach a character of another WoW account, they run only
// for the characters that belong to their account alone.
//
// Update is cheap to call often: a folder scan and one size-and-time lookup per saved file, and
// one look at each file it wrote; files are parsed only when their own size or time changed, and
// written only when their bytes differ from what this process last wrote for them or the file in
// place is no longer the one it wrote (gone, or replaced by another process's write). The restore
// loop calls it within 50 ms of a change in one of the folders WatchFolders names, every few
// seconds besides, and every 50 ms where those folders can't be watched.
//
// Between processes (a console pass, then the next), the build is kept in a cache file (given
// by the caller, in the data folder): what the last build read (every saved file's device,
// inode, size and times), the code that built it, the counts, and the stamps and hashes of the
// files it wrote. A process's first Update that finds all of that as it was takes the build as
// done instead of parsing and writing again; on any doubt it builds in full (buildcache.cpp says
// when a stamp is trusted).
//
// Two processes over one game folder (a console pass beside the tray) build and write under the
// lock of the cache file (CacheFile + ".lock"), and a build is written only when a scan made after
// it still finds the saved files it read as they were (while they keep changing, the last of a
// few builds is, and the next Update builds again): so no process writes a build of saved files
// older than those of the build in place, and the tray's kept build, once another process's write
// replaced its files, is written again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/luasv/luasv.h"

namespace ostrel::base {
class Folder;
}  // namespace ostrel::base

namespace ostrel::restore {

namespace detail {
struct restorerAccess;
}  // namespace detail

// The addon's folder below the game folder, its files, and the one addon it serves.
inline constexpr std::string_view kFolder = "Interface/AddOns/!!OstrelRestore";
inline constexpr std::string_view kTocFile = "!!OstrelRestore.toc";
inline constexpr std::string_view kRestoreFile = "Restore.lua";
inline constexpr std::string_view kAccountFile = "Account.lua";
inline constexpr std::string_view kCharactersFile = "Characters.lua";
inline constexpr std::string_view kServedAddon = "OstrelHollowmere";

// The fixed files: the table of contents (237 bytes) and the loader (825 bytes).
extern const std::string_view kToc;
extern const std::string_view kRestoreLua;

// The first lines of both generated files.
extern const std::string_view kGeneratedHeader;

// The counts of one build.
struct Report {
  int Accounts = 0;                  // account sections in Account.lua, including those left empty
  int Characters = 0;                // character sections written in Characters.lua
  int Files = 0;                     // saved files whose blocks were written
  std::vector<std::string> Skipped;  // one reason per thing left out
  friend bool operator==(const Report&, const Report&) = default;
};

// What one Update did: whether any file was written and the counts of the current build. A
// process's first Update that takes its build from the cache counts as having written (as the
// first Update of a process always did): its callers show the counts of the files in place once.
struct Updated {
  bool changed = false;
  Report report;
};
// An Update's result: what it did, and the failure (folder creation, write or rename, as the file
// system gives it). A failed Update is redone in full by the next call.
using UpdateResult = base::Partial<Updated>;

// One per application; used by one task at a time (no lock).
class Restorer {
 public:
  explicit Restorer(std::string gameDir = "") : GameDir(std::move(gameDir)) {}

  // The game (client) folder.
  std::string GameDir;
  // The game folder held for the run (opened once at start under the link rule); null: GameDir is
  // opened with base::Folder::OpenShared at each Update.
  std::shared_ptr<const base::Folder> Game;
  // The cache file of the build between processes; empty: none is read or written, and no lock
  // is taken. Two processes may share one (each write replaces it whole, and it is trusted only
  // as far as the files it names are found as it says); its lock file, CacheFile + ".lock", is
  // held from the scan a build starts from to the end of its writing.
  std::string CacheFile;
  // The wall clock, against which the file system's times are judged (how long ago a file
  // changed).
  const base::Clock* Wall = &base::SystemClock();

  // Scans, rebuilds when anything read changed, and writes what differs. A build whose saved files
  // changed while it was made is made again (a few times at most) before it is written. Fails
  // also when the cache file's lock can't be taken, and, touching nothing, when the way from the
  // game folder to the addon's files holds a symbolic link of another user (matching
  // base::ErrForeignLink: the game folder may be shared with other users). The addon's folder is
  // opened once per write, name by name as Wine finds each (a player's Interface/Addons is the
  // game's AddOns), and its files are written relative to it (base::Folder), so a folder swapped
  // for a link meanwhile gets nothing. The WTF tree and the main addon's folder are found the same
  // way. A saved file that is there but can't be read (cut short by a crash of the game, a folder
  // or another user's link in its place) keeps its last good copy in the addon, from this process
  // or from the files in place, with its reason in Skipped, until it reads again or is removed.
  UpdateResult Update();

  // The folders the last Update's scan depends on, in scan order: a change of what Update would
  // find shows first as a change of an entry in one of them. They are the game folder,
  // Interface, Interface/AddOns (the main addon's folder appearing or going), the restore
  // addon's own folder (its files deleted), WTF, WTF/Account, and each account folder, realm
  // folder and character folder with the SavedVariables folders of the accounts and characters.
  // Some may not be there; each one's parent is listed before it. Empty before the first Update
  // and without a game folder.
  const std::vector<std::string>& WatchFolders() const { return watch_; }

 private:
  friend struct detail::restorerAccess;
  struct savedFile {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    base::FileStamp stamp;           // the whole stamp the file had when read
    int64_t seenNs = 0;              // the wall clock (Unix nanoseconds) before that stamp
    std::string block;               // the blocks of every saved variable, when usable
    std::optional<base::Error> err;  // why the file is unusable
  };
  // A file written: the hash of its bytes, its stamp right after the write, and the wall clock
  // at which its bytes were last found to match the hash (0: only at the write).
  struct writtenFile {
    std::string hash;
    base::FileStamp stamp;
    int64_t verifiedNs = 0;
    std::string name;  // the entry's name in the folder (the file's own, or another case of it)
  };
  struct source;
  struct scanResult;
  struct buildResult;

  scanResult scan() const;
  std::string fingerprint(const scanResult& s,
                          std::vector<std::optional<base::FileStamp>>& stamps) const;
  struct previousFiles;

  const savedFile& read(const source& src, savedFile& uncached);
  // The blocks of the last good read of a saved file that can't be read now: this process's, or
  // the last build's section in the restore file in place (read once per build, when needed);
  // empty when none is known.
  std::string keptCopy(const source& src, previousFiles& previous);
  buildResult build(const scanResult& s, const base::Folder* folder);
  bool allWritten(const base::Folder& folder) const;
  UpdateResult buildAndWrite();
  int64_t nowNs() const;
  std::string cacheKey(const scanResult& s,
                       const std::vector<std::optional<base::FileStamp>>& stamps) const;
  bool fromCache(const std::string& key, const base::Folder& folder, int64_t startNs);
  void toCache(const std::string& key, const scanResult& s,
               const std::vector<std::optional<base::FileStamp>>& stamps, const buildResult& b,
               const base::Folder& folder) const;

  std::map<std::string, savedFile> cache_;  // parsed saved files by path
  // path -> the blocks of the last good read of a saved file that can't be read now
  std::map<std::string, std::string> kept_;
  std::map<std::string, writtenFile> written_;  // what was last written, by file name
  std::string built_;                           // fingerprint of the last fully written build
  std::vector<std::string> watch_;              // the folders the last scan depends on
  Report report_;                               // counts of that build
  std::function<void()> afterBuild_;            // tests: run after each build, before its check
};

// Internal steps, exposed for tests.

// A guard line: "if ({ ["A"] = true, ["B"] = true })[character] then" and a line feed.
std::string guard(const std::vector<std::string>& names);

// The blocks of one parsed saved file, names in byte order: for each variable
// "ns.Add(<addon>, <name>, function()\nreturn <value>\nend)\n". A name that is not a Lua
// variable name, or a value the Lua writer refuses, fails the whole file. sizeHint: the room to
// make at first (the saved file's size).
base::Result<std::string> addBlocks(std::string_view addon, const luasv::Globals& globals,
                                    size_t sizeHint = 0);

}  // namespace ostrel::restore
