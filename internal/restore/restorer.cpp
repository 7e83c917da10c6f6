// Scanning the WTF tree, reading and caching saved files, building the generated files and
// writing what changed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "internal/base/ascii.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/base/quote.h"
#include "internal/flock/flock.h"
#include "internal/restore/restore.h"
#include "internal/restore/restorer_internal.h"

namespace ostrel::restore {

namespace {

constexpr std::string_view kSavedVariables = "SavedVariables";

// The sub-folders of an open folder, names ascending: its folders, the links that lead to a
// folder under the link rule, and another user's links (which are never followed, so a saved
// file below one counts as one that can't be read); none when it can't be listed.
std::vector<std::string> dirs(const base::Folder& dir) {
  std::vector<std::string> out;
  for (std::string& n : dir.List()) {
    auto st = dir.Lstat(n);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      out.push_back(std::move(n));
      continue;
    }
    if (!S_ISLNK(st->st_mode)) continue;
    // Another user's link stands where a folder may have been: listed, never opened.
    auto f = dir.Child(n);
    if (f || base::Is(f.error(), base::ErrForeignLink)) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A folder of the SavedVariables name, as Wine takes it: never an account or a realm.
bool isSavedVariables(std::string_view name) { return base::EqualFoldASCII(name, kSavedVariables); }

// The folder that Wine takes for `name` in parent (none when parent isn't there, or it is missing
// or can't be opened); path is set to it, or to the name as given below parentPath where none of
// any case exists.
std::optional<base::Folder> subFolder(const std::optional<base::Folder>& parent,
                                      const std::string& parentPath, std::string_view name,
                                      std::string& path) {
  if (!parent) {
    path = base::JoinPath(parentPath, name);
    return std::nullopt;
  }
  auto entry = parent->Entry(name);
  path = parent->PathOf(entry ? *entry : name);
  if (!entry) return std::nullopt;
  auto f = parent->Child(*entry);
  if (!f) return std::nullopt;
  return std::move(*f);
}

// The last name of the restore addon's folder.
std::string_view addonName() { return kFolder.substr(kFolder.rfind('/') + 1); }

// The account's name as it may stand in a comment line.
std::string commentSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string guard(const std::vector<std::string>& names) {
  std::string out = "if ({ ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '[';
    luasv::AppendQuoted(out, names[i]);
    out += "] = true";
  }
  out += " })[character] then\n";
  return out;
}

namespace detail {

namespace {

// The blocks of the section that begins with `start` in text and ends before the next `next`
// (or at the text's end): from its first block to the end of its last. A section that is not
// there, is there twice, or holds no block gives nothing.
std::string sectionBlocks(std::string_view text, const std::string& start, std::string_view next) {
  const size_t at = text.find(start);
  if (at == std::string_view::npos || text.find(start, at + 1) != std::string_view::npos) return {};
  const size_t from = at + start.size();
  size_t to = text.find(next, from);
  if (to == std::string_view::npos) to = text.size();
  std::string_view body = text.substr(from, to - from);
  // Blocks begin a line with "ns.Add(" and end with a line "end)": no value holds either, since
  // a string's line feeds are written as \n and a table's lines begin with "[" or "}".
  size_t first = body.starts_with("ns.Add(") ? 0 : body.find("\nns.Add(");
  if (first == std::string_view::npos) return {};
  if (first != 0) ++first;
  const size_t last = body.rfind("\nend)\n");
  if (last == std::string_view::npos || last + 1 < first) return {};
  return std::string(body.substr(first, last + 6 - first));
}

}  // namespace

std::string accountSection(std::string_view accountLua, std::string_view account) {
  if (!accountLua.starts_with(kGeneratedHeader)) return {};
  return sectionBlocks(accountLua.substr(kGeneratedHeader.size()),
                       "\n-- " + commentSafe(account) + "\ndo\n", "\n\n-- ");
}

std::string characterSection(std::string_view charactersLua, std::string_view character) {
  if (!charactersLua.starts_with(kGeneratedHeader)) return {};
  return sectionBlocks(charactersLua.substr(kGeneratedHeader.size()),
                       "\n" + guard({std::string(character)}), "\n\nif ({ ");
}

}  // namespace detail

// The text (megabytes for the main addon's data) is written once, into room made for about the
// file's size, and given back its slack when that guess was well over.
base::Result<std::string> addBlocks(std::string_view addon, const luasv::Globals& globals,
                                    size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint + 64 * globals.size());
  for (const auto& [name, value] : globals) {  // the map keeps the names in byte order
    if (!luasv::IsValidName(name))
      return base::Failf("{} is not a variable name", base::Quote(name));
    out += "ns.Add(";
    luasv::AppendQuoted(out, addon);
    out += ", ";
    luasv::AppendQuoted(out, name);
    out += ", function()\nreturn ";
    OSTREL_RETURN_IF_ERROR(luasv::EmitValueTo(out, value));
    out += "\nend)\n";
  }
  if (out.capacity() - out.size() > out.size() / 4) out.shrink_to_fit();
  return out;
}

Restorer::scanResult Restorer::scan() const {
  scanResult s;
  // Every folder is found as the game under Wine finds it (a player's "Interface/Addons" or
  // "wtf" is the game's), each opened relative to the one above under the link rule.
  std::optional<base::Folder> game;
  if (auto g = base::FolderArg(Game, GameDir).Open()) game = std::move(*g);
  std::string interfacePath, addOnsPath, servedPath, addonPath, wtfPath, rootPath;
  std::optional<base::Folder> interface = subFolder(game, GameDir, "Interface", interfacePath);
  std::optional<base::Folder> addOns = subFolder(interface, interfacePath, "AddOns", addOnsPath);
  // Only the main addon is served, and only while its folder is there.
  const bool served = subFolder(addOns, addOnsPath, kServedAddon, servedPath).has_value();
  s.addon = subFolder(addOns, addOnsPath, addonName(), addonPath);
  std::optional<base::Folder> wtf = subFolder(game, GameDir, "WTF", wtfPath);
  std::optional<base::Folder> root = subFolder(wtf, wtfPath, "Account", rootPath);

  // The main addon's saved file in the SavedVariables folder of dir (an account's or a
  // character's), when there is one of any case.
  const std::string savedName = std::string(kServedAddon) + ".lua";
  // A folder that is there but can't be opened (dirErr: another user's, a link of another user)
  // may hold the file: it counts as one that can't be read.
  auto addSources = [&](const std::optional<base::Folder>& dir, const std::string& dirPath,
                        const std::string& account, const std::string& character,
                        const std::optional<base::Error>& dirErr) {
    std::string svPath;
    std::optional<base::Folder> sv;
    if (!dir && dirErr && served) {
      s.folders.push_back(base::JoinPath(dirPath, kSavedVariables));
      s.sources.push_back(
          source{base::JoinPath(dirPath, std::string(kSavedVariables) + "/" + savedName),
                 std::string(kServedAddon), account, character, dirErr});
      return;
    }
    if (dir) {
      auto entry = dir->Entry(kSavedVariables);
      svPath = dir->PathOf(entry ? *entry : kSavedVariables);
      s.folders.push_back(svPath);
      if (!served || !entry || !dir->Lstat(*entry)) return;
      auto opened = dir->Child(*entry);
      if (!opened) {
        // There, but not a folder that may be opened: whatever it held can't be read.
        s.sources.push_back(source{base::JoinPath(svPath, savedName), std::string(kServedAddon),
                                   account, character, opened.error()});
        return;
      }
      sv = std::move(*opened);
    } else {
      s.folders.push_back(base::JoinPath(dirPath, kSavedVariables));
      return;
    }
    auto name = sv->Entry(savedName);
    if (!name) return;
    auto st = sv->Lstat(*name);
    if (!st) return;  // none of any case
    source src{sv->PathOf(*name), std::string(kServedAddon), account, character, std::nullopt};
    if (S_ISLNK(st->st_mode)) {
      if (auto f = sv->OpenFile(*name); !f) src.unusable = f.error();
    } else if (!S_ISREG(st->st_mode)) {
      src.unusable = base::NotRegularError(src.path, st->st_mode);
    }
    src.name = *name;
    src.dir = std::make_shared<const base::Folder>(std::move(*sv));
    s.sources.push_back(std::move(src));
  };

  // Where a change would alter the scan or the build: the served addon's folder appears or goes
  // in Interface/AddOns; the restore addon's files go in its own folder; the tree below shows in
  // the folders listed as it is walked.
  s.folders = {GameDir, interfacePath, addOnsPath, addonPath, wtfPath, rootPath};
  if (!root) return s;
  for (const std::string& account : dirs(*root)) {
    if (isSavedVariables(account)) continue;
    const std::string accPath = root->PathOf(account);
    std::optional<base::Folder> acc;
    std::optional<base::Error> accErr;
    if (auto a = root->Child(account))
      acc = std::move(*a);
    else
      accErr = a.error();
    s.folders.push_back(accPath);
    addSources(acc, accPath, account, "", accErr);
    if (!acc) continue;
    for (const std::string& realm : dirs(*acc)) {
      if (isSavedVariables(realm)) continue;
      const std::string realmPath = acc->PathOf(realm);
      s.folders.push_back(realmPath);
      auto realmDir = acc->Child(realm);
      if (!realmDir) continue;
      for (const std::string& character : dirs(*realmDir)) {
        const std::string charPath = realmDir->PathOf(character);
        std::optional<base::Folder> charDir;
        std::optional<base::Error> charErr;
        if (auto c = realmDir->Child(character))
          charDir = std::move(*c);
        else
          charErr = c.error();
        s.folders.push_back(charPath);
        s.realms[account + "/" + character].push_back(realm);
        std::vector<std::string>& names = s.names[account];
        if (std::find(names.begin(), names.end(), character) == names.end())
          names.push_back(character);
        addSources(charDir, charPath, account, character, charErr);
      }
    }
  }
  return s;
}

std::string Restorer::fingerprint(const scanResult& s,
                                  std::vector<std::optional<base::FileStamp>>& stamps) const {
  std::string out;
  stamps.clear();
  for (const source& src : s.sources) {
    out += src.path + "|" + src.addon + "|" + src.account + "|" + src.character;
    // What can't be opened is looked at as it stands (another user's link is not followed).
    auto st = base::StatFile(src.path, !src.unusable);
    if (st)
      out += fmt::format("|{}|{}\n", st->size, st->mtimeNs);
    else
      out += "|-\n";
    stamps.push_back(st ? std::optional<base::FileStamp>(*st) : std::nullopt);
  }
  for (const auto* m : {&s.names, &s.realms}) {
    for (const auto& [key, values] : *m) out += key + "=" + joined(values, "/") + "\n";
    out += "--\n";
  }
  return out;
}

const Restorer::savedFile& Restorer::read(const source& src, savedFile& uncached) {
  const int64_t seen = nowNs();
  auto failed = [&](base::Error err) -> const savedFile& {
    uncached = savedFile{};
    uncached.err = std::move(err);
    return uncached;
  };
  if (src.unusable) return failed(*src.unusable);
  // Opened in the folder it was found in, under the link rule, and read through that descriptor,
  // never by its path again.
  std::optional<base::UniqueFd> opened;
  if (src.dir) {
    auto f = src.dir->OpenFile(src.name);
    if (!f) return failed(f.error());
    opened = std::move(*f);
  }
  auto stamp = [&]() -> base::Result<base::FileStamp> {
    if (!opened) return base::StatFile(src.path);
    struct stat fst{};
    if (::fstat(opened->get(), &fst) != 0)
      return base::Fail(base::SysError("examining " + src.path, errno));
    return base::StampOf(fst);
  };
  const base::Result<base::FileStamp> st = stamp();
  if (!st) return failed(st.error());
  if (auto it = cache_.find(src.path);
      it != cache_.end() && it->second.size == st->size && it->second.mtimeNs == st->mtimeNs)
    return it->second;

  savedFile f;
  f.size = st->size;
  f.mtimeNs = st->mtimeNs;
  f.stamp = *st;
  f.seenNs = seen;
  constexpr uint64_t kMaxRead = uint64_t{256} << 20;
  auto globals = opened ? luasv::ParseOpenFile(opened->get(), src.path, kMaxRead)
                        : luasv::ParseFile(src.path, kMaxRead);
  if (!globals) {
    f.err = globals.error();
  } else if (auto blocks = addBlocks(src.addon, *globals, static_cast<size_t>(st->size)); !blocks) {
    f.err = blocks.error();
  } else {
    f.block = std::move(*blocks);
  }
  savedFile& slot = cache_[src.path];
  // A file that no longer reads keeps the blocks of its last good read aside.
  if (f.err && !slot.err && !slot.block.empty()) kept_[src.path] = std::move(slot.block);
  if (!f.err) kept_.erase(src.path);
  slot = std::move(f);
  return slot;
}

std::string Restorer::keptCopy(const source& src, previousFiles& previous) {
  if (auto it = cache_.find(src.path); it != cache_.end() && !it->second.err)
    return it->second.block;
  if (auto it = kept_.find(src.path); it != kept_.end()) return it->second;
  // A new process knows only the restore files in place: the last build's section of the
  // account or the character (this program's own files, never another user's).
  if (!previous.read && previous.folder) {
    previous.read = true;
    for (auto [name, text] : {std::pair{kAccountFile, &previous.account},
                              std::pair{kCharactersFile, &previous.characters}}) {
      auto entry = previous.folder->Entry(name);
      if (!entry) continue;
      auto f = previous.folder->OpenFile(*entry);
      struct stat st{};
      if (!f || ::fstat(f->get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      if (auto bytes =
              base::ReadOpenFile(f->get(), previous.folder->PathOf(*entry), uint64_t{256} << 20))
        *text = std::move(*bytes);
    }
  }
  std::string copy = src.character.empty()
                         ? detail::accountSection(previous.account, src.account)
                         : detail::characterSection(previous.characters, src.character);
  if (!copy.empty()) kept_[src.path] = copy;
  return copy;
}

Restorer::buildResult Restorer::build(const scanResult& s, const base::Folder* folder) {
  buildResult b;
  Report& rep = b.report;
  previousFiles previous;
  previous.folder = folder;

  // What is known of saved files no longer there goes with them.
  std::set<std::string> present;
  for (const source& src : s.sources) present.insert(src.path);
  std::erase_if(cache_, [&](const auto& e) { return !present.contains(e.first); });
  std::erase_if(kept_, [&](const auto& e) { return !present.contains(e.first); });

  // Sources by account (account-wide) and by account/character (per character), scan order. One
  // that can't even be opened counts only while its last good copy is known.
  std::map<std::string, std::vector<const source*>> accountWide;
  std::map<std::string, std::pair<std::string, std::vector<const source*>>> perCharacter;
  std::set<std::string> withSources;
  for (const source& src : s.sources) {
    if (src.unusable && keptCopy(src, previous).empty()) continue;
    withSources.insert(src.account);
    if (src.character.empty())
      accountWide[src.account].push_back(&src);
    else {
      auto& slot = perCharacter[src.account + "/" + src.character];
      slot.first = src.account;
      slot.second.push_back(&src);
    }
  }
  std::map<std::string, std::set<std::string>> accountsOf;  // character name -> accounts
  for (const auto& [account, names] : s.names)
    for (const std::string& n : names) accountsOf[n].insert(account);
  auto own = [&](const std::string& account, const std::string& name) {
    auto a = accountsOf.find(name);
    if (a == accountsOf.end() || a->second.size() != 1 || !a->second.contains(account))
      return false;
    auto r = s.realms.find(account + "/" + name);
    return r == s.realms.end() || r->second.size() <= 1;
  };

  // Account-wide blocks run unguarded only when no other WoW account is there to receive
  // them: every account that holds characters counts, not only those with saved files, so a
  // character of an account whose saved data is missing never gets another account's data.
  std::set<std::string> accounts = withSources;
  for (const auto& [account, names] : s.names)
    if (!names.empty()) accounts.insert(account);
  const bool needGuard = accounts.size() >= 2;

  auto blocks = [&](std::string& out, const std::vector<const source*>& list) {
    for (const source* src : list) {
      savedFile uncached;
      const savedFile& f = read(*src, uncached);
      if (&f == &uncached)
        b.exact = false;
      else
        b.used.emplace_back(src, &f);
      if (f.err) {
        // The restore addon exists for exactly this moment: a saved file the game cut short
        // when it crashed while saving still has its copy.
        if (std::string kept = keptCopy(*src, previous); !kept.empty()) {
          rep.Skipped.push_back(
              fmt::format("{}: {}; its last good copy is kept", src->path, f.err->Text()));
          out += kept;
          ++rep.Files;
          continue;
        }
        rep.Skipped.push_back(fmt::format("{}: {}", src->path, f.err->Text()));
        continue;
      }
      out += f.block;
      ++rep.Files;
    }
  };

  std::string account(kGeneratedHeader);
  for (const auto& [name, list] : accountWide) {
    ++rep.Accounts;
    account += "\n-- " + commentSafe(name) + "\ndo\n";
    if (!needGuard) {
      blocks(account, list);
    } else {
      std::vector<std::string> mine;
      if (auto n = s.names.find(name); n != s.names.end())
        for (const std::string& c : n->second)
          if (own(name, c)) mine.push_back(c);
      if (!mine.empty()) {
        account += guard(mine);
        blocks(account, list);
        account += "end\n";
      } else {
        rep.Skipped.push_back(name + ": no character that belongs only to this account");
      }
    }
    account += "end\n";
  }

  std::string characters(kGeneratedHeader);
  for (const auto& [key, entry] : perCharacter) {
    const std::string& acc = entry.first;
    std::string name = key.substr(acc.size() + 1);
    if (!own(acc, name)) {
      rep.Skipped.push_back(key + ": the same character name is in two accounts or realm folders");
      continue;
    }
    ++rep.Characters;
    characters += "\n" + guard({name});
    blocks(characters, entry.second);
    characters += "end\n";
  }

  b.files[std::string(kTocFile)] = std::string(kToc);
  b.files[std::string(kRestoreFile)] = std::string(kRestoreLua);
  b.files[std::string(kAccountFile)] = std::move(account);
  b.files[std::string(kCharactersFile)] = std::move(characters);
  return b;
}

namespace {

// Whether the file `name` in folder is still the one whose stamp was taken right after it was
// written: a file another process renamed over it, or changed in place, has another inode or
// change time.
bool inPlace(const base::Folder& folder, const std::string& name, const base::FileStamp& stamp) {
  auto st = folder.Lstat(name);
  return st && base::StampOf(*st) == stamp;
}

}  // namespace

bool Restorer::allWritten(const base::Folder& folder) const {
  if (written_.empty() || !folder.IsOpen()) return false;
  for (const auto& [name, w] : written_)
    if (!inPlace(folder, w.name, w.stamp)) return false;
  return true;
}

int64_t Restorer::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Wall->Now().time_since_epoch())
      .count();
}

std::string Restorer::cacheKey(const scanResult& s,
                               const std::vector<std::optional<base::FileStamp>>& stamps) const {
  std::string out;
  for (size_t i = 0; i < s.sources.size(); ++i) {
    const source& src = s.sources[i];
    if (!stamps[i]) return {};  // a file listed but not examined: nothing to key on
    for (const std::string* f : {&src.path, &src.addon, &src.account, &src.character}) {
      detail::appendField(out, *f);
      out += ' ';
    }
    detail::appendStamp(out, *stamps[i]);
    out += '\n';
  }
  for (const auto* m : {&s.names, &s.realms}) {
    out += "--\n";
    for (const auto& [key, values] : *m) {
      detail::appendField(out, key);
      for (const std::string& v : values) {
        out += ' ';
        detail::appendField(out, v);
      }
      out += '\n';
    }
  }
  return out;
}

UpdateResult Restorer::Update() {
  // Without a game folder every path would be relative to the current folder.
  if (GameDir.empty()) return UpdateResult({false, report_}, base::Error("no game folder"));
  {
    scanResult s = scan();
    watch_ = std::move(s.folders);
    std::vector<std::optional<base::FileStamp>> stamps;
    if (fingerprint(s, stamps) == built_ && s.addon && allWritten(*s.addon))
      return UpdateResult({false, report_});
  }
  // Building and writing exclude another process's: what a build read is checked once more
  // right before it is written, and no other process can write in between.
  flock::Unlock lock;
  if (!CacheFile.empty()) {
    auto l = flock::Lock(CacheFile + ".lock");
    if (!l) return UpdateResult({false, report_}, l.error());
    lock = std::move(*l);
  }
  return buildAndWrite();
}

namespace {

constexpr std::string_view kFiles[] = {kTocFile, kRestoreFile, kAccountFile, kCharactersFile};

// The name in the folder that Wine takes for each of the addon's files, none of them another
// user's link (base::ErrForeignLink).
base::Result<std::map<std::string, std::string>> fileNames(const base::Folder& folder) {
  std::map<std::string, std::string> names;
  for (std::string_view file : kFiles) {
    OSTREL_ASSIGN_OR_RETURN(std::string name, folder.Entry(file));
    OSTREL_RETURN_IF_ERROR(folder.CheckOwnLink(name));
    names[std::string(file)] = std::move(name);
  }
  return names;
}

}  // namespace

namespace {

// Whether a folder held is still where it was found: one removed meanwhile has no link left.
bool stillThere(const base::Folder& f) {
  struct stat st{};
  return ::fstat(f.Fd(), &st) == 0 && st.st_nlink > 0;
}

}  // namespace

UpdateResult Restorer::buildAndWrite() {
  // The game folder may be shared with other users: a link of another user on the way to the
  // addon's files leaves them alone (the build's cache is not looked at either, since it would
  // hash the files there). The folder is held from here on, and every file of it is read and
  // written relative to it.
  auto game = base::FolderArg(Game, GameDir).Open();
  if (!game) return UpdateResult({false, report_}, game.error());
  std::optional<base::Folder> folder;
  if (auto f = game->Sub(kFolder)) {
    folder = std::move(*f);
    if (auto names = fileNames(*folder); !names)
      return UpdateResult({false, report_}, names.error());
  } else if (base::Is(f.error(), base::ErrForeignLink)) {
    return UpdateResult({false, report_}, f.error());
  }
  const int64_t startNs = nowNs();  // before any stamp is taken
  scanResult s = scan();
  watch_ = s.folders;
  std::vector<std::optional<base::FileStamp>> stamps;
  std::string fp = fingerprint(s, stamps);
  // Another process may have written this very build while the lock was awaited.
  if (fp == built_ && folder && allWritten(*folder)) return UpdateResult({false, report_});

  // A process's first build may be found done already, by an earlier process.
  std::string key = CacheFile.empty() ? std::string() : cacheKey(s, stamps);
  if (written_.empty() && !key.empty() && folder && fromCache(key, *folder, startNs)) {
    built_ = std::move(fp);
    return UpdateResult({true, report_});
  }

  // A build is written only when a scan after it finds what it read as it was: a saved file the
  // game rewrote meanwhile is read again (the parse cache keeps the others), so the files written
  // are never older than the saved files in place when the lock was taken.
  buildResult b;
  for (int tries = 1;; ++tries) {
    b = build(s, folder ? &*folder : nullptr);
    if (afterBuild_) afterBuild_();
    scanResult again = scan();
    std::vector<std::optional<base::FileStamp>> againStamps;
    std::string againFp = fingerprint(again, againStamps);
    if (againFp == fp || tries == detail::kBuildTries) break;
    s = std::move(again);
    watch_ = s.folders;
    stamps = std::move(againStamps);
    fp = std::move(againFp);
    key = CacheFile.empty() ? std::string() : cacheKey(s, stamps);
  }

  bool any = false;
  // The folder held since the start may have been removed meanwhile (the player deleted it):
  // made again then, and the writes done there, once more if it goes while they are written.
  for (int round = 0;; ++round) {
    if (folder && !stillThere(*folder)) folder.reset();
    if (!folder) {
      // Made now, each missing folder of the way in its own spelling where none of any case is
      // there.
      auto made = game->MakeSub(kFolder, 0755);
      if (!made) return UpdateResult({false, b.report}, made.error());
      folder = std::move(*made);
    }
    auto names = fileNames(*folder);
    if (!names) return UpdateResult({false, b.report}, names.error());
    std::optional<base::Error> failed;
    for (auto& [file, bytes] : b.files) {
      const std::string& name = names->at(file);
      std::string hash = detail::contentHash(bytes);
      auto last = written_.find(file);
      if (last != written_.end() && last->second.hash == hash && last->second.name == name &&
          inPlace(*folder, name, last->second.stamp))
        continue;
      base::FileStamp stamp;
      if (auto w = folder->WriteFile(name, bytes, {.mode = 0644, .sync = false, .written = &stamp});
          !w) {
        failed = w.error();
        break;
      }
      written_[file] = writtenFile{std::move(hash), stamp, 0, name};
      any = true;
    }
    if (!failed) break;
    if (round > 0 || stillThere(*folder)) return UpdateResult({any, b.report}, *failed);
  }
  built_ = std::move(fp);
  if (!key.empty()) toCache(key, s, stamps, b, *folder);
  report_ = std::move(b.report);
  return UpdateResult({any, report_});
}

}  // namespace ostrel::restore
