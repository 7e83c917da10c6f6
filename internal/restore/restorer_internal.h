// What restorer.cpp and buildcache.cpp share: the scan's and the build's results, and the cache
// file's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/restore/restore.h"

namespace ostrel::restore {

// One saved file to copy.
struct Restorer::source {
  std::string path;       // full path
  std::string addon;      // base name without ".lua"
  std::string account;    // account folder's name
  std::string character;  // character folder's name; empty for an account-wide file
  // Why a saved file that is there can't even be opened (a folder or another user's link in
  // its place, a SavedVariables folder that can't be opened): such a source counts only while a
  // last good copy of it is known.
  std::optional<base::Error> unusable;
  // The SavedVariables folder the file was found in, held, and the file's entry there: the file
  // is opened there again to be read, so a folder swapped for a link since gives no other file.
  // Null where the file was not found in a held folder.
  std::shared_ptr<const base::Folder> dir = nullptr;
  std::string name = {};
};

struct Restorer::scanResult {
  std::vector<source> sources;  // in scan order
  // account -> its character folder names, in the order first seen
  std::map<std::string, std::vector<std::string>> names;
  // account + "/" + character -> the realm folders holding that character folder
  std::map<std::string, std::vector<std::string>> realms;
  // the folders whose entries the scan depends on, each one's parent before it
  std::vector<std::string> folders;
  // the restore addon's folder, when it is there (opened under the link rule)
  std::optional<base::Folder> addon;
};

// The restore files in place, read at most once per build when a saved file can't be read.
struct Restorer::previousFiles {
  const base::Folder* folder = nullptr;
  bool read = false;
  std::string account, characters;  // empty: none, or not ours
};

struct Restorer::buildResult {
  std::map<std::string, std::string> files;  // file name -> bytes
  Report report;
  // The saved files whose bytes went into the build, with what was known of them when read;
  // false in `exact` when one could not even be examined.
  std::vector<std::pair<const source*, const savedFile*>> used;
  bool exact = true;
};

namespace detail {

// How long after a file's last change its stamp is trusted to tell a later change: a change
// that falls within the same tick of the file system's clock as the one before leaves the
// stamp as it was, and coarse file systems tick every 2 s (FAT). A stamp taken while the file's
// ctime was younger than this is never trusted alone.
inline constexpr int64_t kSettleNs = std::chrono::nanoseconds(std::chrono::seconds(5)).count();

// The cache file's whole content.
struct buildCache {
  std::string code;  // the code's identity (platform::CodeID)
  std::string game;  // the game folder
  std::string key;   // the scan and the stamps of the saved files read (Restorer::cacheKey)
  Report report;
  struct file {
    std::string name;
    base::FileStamp stamp;
    std::string hash;  // contentHash of its bytes
    int64_t verifiedNs = 0;
    friend bool operator==(const file&, const file&) = default;
  };
  std::vector<file> files;
  friend bool operator==(const buildCache&, const buildCache&) = default;
};

// The file's text: a first line naming the format, then one field a line, each text as its
// length and its bytes, the last line "end".
std::string encodeCache(const buildCache& c);
// Nothing for a text that is not exactly what encodeCache writes.
std::optional<buildCache> decodeCache(std::string_view text);

// A text appended as its length, a colon and its bytes (no byte of it needs escaping).
void appendField(std::string& out, std::string_view s);
void appendStamp(std::string& out, const base::FileStamp& st);

// For tests: f runs after each build of an Update, before the scan that checks the build and
// its writing, with the cache file's lock held (what the game or another process may do then).
struct restorerAccess {
  static void AfterBuild(Restorer& r, std::function<void()> f) { r.afterBuild_ = std::move(f); }
};

// How many builds one Update makes at most while the saved files keep changing under it; the
// last is written then, and the next Update builds again.
inline constexpr int kBuildTries = 3;

// BLAKE2b-256 of the bytes, 32 raw bytes.
std::string contentHash(std::string_view bytes);
// The hash of the bytes of the file `name` in folder (opened without following a link), when its
// descriptor's stamp is `want` (read a piece at a time).
std::optional<std::string> fileHash(const base::Folder& folder, const std::string& name,
                                    const base::FileStamp& want);

// The blocks of an earlier build's section, from the text of the file it wrote: an account's in
// Account.lua (by its comment line) or a character's in Characters.lua (by its guard line).
// Empty when the text holds no such section, or more than one, or one without blocks.
std::string accountSection(std::string_view accountLua, std::string_view account);
std::string characterSection(std::string_view charactersLua, std::string_view character);

}  // namespace detail
}  // namespace ostrel::restore
