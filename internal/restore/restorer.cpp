// Scanning the WTF tree, reading and caching saved files, building the generated files and
// writing what changed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/flock/flock.h"
#include "internal/restore/restore.h"
#include "internal/restore/restorer_internal.h"

namespace ostrel::restore {

namespace {

constexpr std::string_view kSavedVariables = "SavedVariables";

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of a folder that pass `keep`, names in byte order; none when it can't be read.
template <class Keep>
std::vector<std::string> listNames(const std::string& dir, Keep keep) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::stat(base::JoinPath(dir, n).c_str(), &st) != 0) continue;
    if (keep(n, st)) out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The sub-folders of a folder, names ascending.
std::vector<std::string> dirs(const std::string& dir) {
  return listNames(dir,
                   [](const std::string&, const struct stat& st) { return S_ISDIR(st.st_mode); });
}

// The full paths of the plain files whose names end in ".lua", ascending.
std::vector<std::string> luaFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : listNames(dir, [](const std::string& name, const struct stat& st) {
         return S_ISREG(st.st_mode) && name.ends_with(".lua");
       }))
    out.push_back(base::JoinPath(dir, n));
  return out;
}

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
  std::optional<bool> served;  // whether the main addon's folder is there, looked up once
  auto restorable = [&](const std::string& addon) {
    if (addon != kServedAddon) return false;
    if (!served)
      served = isDir(base::JoinPath(GameDir, "Interface/AddOns/" + std::string(kServedAddon)));
    return *served;
  };
  auto addSources = [&](const std::string& dir, const std::string& account,
                        const std::string& character) {
    for (std::string& path : luaFiles(base::JoinPath(dir, kSavedVariables))) {
      std::string addon = path.substr(path.rfind('/') + 1);
      addon.resize(addon.size() - 4);  // ".lua"
      if (restorable(addon))
        s.sources.push_back(source{std::move(path), std::move(addon), account, character});
    }
  };

  // Where a change would alter the scan or the build: the served addon's folder appears or goes
  // in Interface/AddOns; the restore addon's files go in its own folder; the tree below shows in
  // the folders listed as it is walked.
  std::string addOns = base::JoinPath(GameDir, "Interface/AddOns");
  std::string wtf = base::JoinPath(GameDir, "WTF");
  std::string root = base::JoinPath(wtf, "Account");
  s.folders = {GameDir, base::JoinPath(GameDir, "Interface"),
               addOns,  base::JoinPath(GameDir, kFolder),
               wtf,     root};
  for (const std::string& account : dirs(root)) {
    if (account == kSavedVariables) continue;
    std::string accDir = base::JoinPath(root, account);
    s.folders.push_back(accDir);
    s.folders.push_back(base::JoinPath(accDir, kSavedVariables));
    addSources(accDir, account, "");
    for (const std::string& realm : dirs(accDir)) {
      if (realm == kSavedVariables) continue;
      std::string realmDir = base::JoinPath(accDir, realm);
      s.folders.push_back(realmDir);
      for (const std::string& character : dirs(realmDir)) {
        std::string charDir = base::JoinPath(realmDir, character);
        s.folders.push_back(charDir);
        s.folders.push_back(base::JoinPath(charDir, kSavedVariables));
        s.realms[account + "/" + character].push_back(realm);
        std::vector<std::string>& names = s.names[account];
        if (std::find(names.begin(), names.end(), character) == names.end())
          names.push_back(character);
        addSources(charDir, account, character);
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
    auto st = base::StatFile(src.path);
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
  auto st = base::StatFile(src.path);
  if (!st) {
    uncached = savedFile{};
    uncached.err = st.error();
    return uncached;
  }
  if (auto it = cache_.find(src.path);
      it != cache_.end() && it->second.size == st->size && it->second.mtimeNs == st->mtimeNs)
    return it->second;

  savedFile f;
  f.size = st->size;
  f.mtimeNs = st->mtimeNs;
  f.stamp = *st;
  f.seenNs = seen;
  if (auto globals = luasv::ParseFile(src.path, uint64_t{256} << 20); !globals) {
    f.err = globals.error();
  } else if (auto blocks = addBlocks(src.addon, *globals, static_cast<size_t>(st->size)); !blocks) {
    f.err = blocks.error();
  } else {
    f.block = std::move(*blocks);
  }
  savedFile& slot = cache_[src.path];
  slot = std::move(f);
  return slot;
}

Restorer::buildResult Restorer::build(const scanResult& s) {
  buildResult b;
  Report& rep = b.report;

  // Sources by account (account-wide) and by account/character (per character), scan order.
  std::map<std::string, std::vector<const source*>> accountWide;
  std::map<std::string, std::pair<std::string, std::vector<const source*>>> perCharacter;
  std::set<std::string> withSources;
  for (const source& src : s.sources) {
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
  std::set<std::string> present = withSources;
  for (const auto& [account, names] : s.names)
    if (!names.empty()) present.insert(account);
  const bool needGuard = present.size() >= 2;

  auto blocks = [&](std::string& out, const std::vector<const source*>& list) {
    for (const source* src : list) {
      savedFile uncached;
      const savedFile& f = read(*src, uncached);
      if (&f == &uncached)
        b.exact = false;
      else
        b.used.emplace_back(src, &f);
      if (f.err) {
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

// Whether the file at path is still the one whose stamp was taken right after it was written: a
// file another process renamed over it, or changed in place, has another inode or change time.
bool inPlace(const std::string& path, const base::FileStamp& stamp) {
  auto st = base::StatFile(path, false);
  return st && *st == stamp;
}

}  // namespace

bool Restorer::allWritten(const std::string& folder) const {
  if (written_.empty()) return false;
  for (const auto& [name, w] : written_)
    if (!inPlace(base::JoinPath(folder, name), w.stamp)) return false;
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
  std::string folder = base::JoinPath(GameDir, kFolder);
  {
    scanResult s = scan();
    watch_ = std::move(s.folders);
    std::vector<std::optional<base::FileStamp>> stamps;
    if (fingerprint(s, stamps) == built_ && allWritten(folder))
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
  return buildAndWrite(folder);
}

UpdateResult Restorer::buildAndWrite(const std::string& folder) {
  // The game folder may be shared with other users: a link of another user on the way to the
  // addon's files leaves them alone (the build's cache is not looked at either, since it would
  // hash the files there).
  for (std::string_view name : {kTocFile, kRestoreFile, kAccountFile, kCharactersFile})
    if (auto r = base::CheckOwnLinks(GameDir, std::string(kFolder) + "/" + std::string(name)); !r)
      return UpdateResult({false, report_}, r.error());
  const int64_t startNs = nowNs();  // before any stamp is taken
  scanResult s = scan();
  watch_ = s.folders;
  std::vector<std::optional<base::FileStamp>> stamps;
  std::string fp = fingerprint(s, stamps);
  // Another process may have written this very build while the lock was awaited.
  if (fp == built_ && allWritten(folder)) return UpdateResult({false, report_});

  // A process's first build may be found done already, by an earlier process.
  std::string key = CacheFile.empty() ? std::string() : cacheKey(s, stamps);
  if (written_.empty() && !key.empty() && fromCache(key, folder, startNs)) {
    built_ = std::move(fp);
    return UpdateResult({true, report_});
  }

  // A build is written only when a scan after it finds what it read as it was: a saved file the
  // game rewrote meanwhile is read again (the parse cache keeps the others), so the files written
  // are never older than the saved files in place when the lock was taken.
  buildResult b;
  for (int tries = 1;; ++tries) {
    b = build(s);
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

  if (auto r = base::MakeDirs(folder, 0755); !r) return UpdateResult({false, b.report}, r.error());
  bool any = false;
  for (auto& [name, bytes] : b.files) {
    std::string path = base::JoinPath(folder, name);
    std::string hash = detail::contentHash(bytes);
    auto last = written_.find(name);
    if (last != written_.end() && last->second.hash == hash && inPlace(path, last->second.stamp))
      continue;
    base::FileStamp stamp;
    if (auto w =
            base::WriteFileAtomic(path, bytes, {.mode = 0644, .sync = false, .written = &stamp});
        !w)
      return UpdateResult({any, b.report}, w.error());
    written_[name] = writtenFile{std::move(hash), stamp, 0};
    any = true;
  }
  built_ = std::move(fp);
  if (!key.empty()) toCache(key, s, stamps, b, folder);
  report_ = std::move(b.report);
  return UpdateResult({any, report_});
}

}  // namespace ostrel::restore
