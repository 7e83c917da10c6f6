// WoW accounts, their saved files and their characters.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "internal/base/ascii.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/wowpath/gamepath_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::wowpath {

namespace {

// Seconds and nanoseconds are added before the cast, so the fraction is kept as far as the clock's
// unit allows.
base::WallTime timeOf(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Looks for <client>/WTF/Account/<account>/SavedVariables/<fileName>, opening each folder from the
// one above it. Anything absent gives a shorter or empty list, not an error: a missing WTF or
// Account ends the search, while an account without the file is just skipped.
base::Result<std::vector<std::string>> SavedFiles(base::FolderArg client,
                                                  const std::string& fileName) {
  std::vector<std::string> paths;
  detail::gameFolder root = detail::openClient(client);
  for (std::string_view part : {"WTF", "Account"}) {
    auto next = detail::openMatch(root, part);
    if (!next || !next->dir) return paths;  // no accounts: missing, no folder, another's link
    root = std::move(*next);
  }
  for (const std::string& account : detail::listSorted(root)) {
    auto acc = detail::openEntry(root, account);
    if (!acc || !acc->dir) continue;
    auto saved = detail::openMatch(*acc, "SavedVariables");
    if (!saved || !saved->dir) continue;
    std::string name = detail::entryOf(*saved, fileName);
    if (name.empty() || !detail::checkOwnEntry(*saved, name)) continue;
    paths.push_back(base::JoinPath(saved->path, name));
  }
  // Orders by whole path, which can differ from order by account: "A B/" comes before "A/" because
  // a space sorts below a slash.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Lists only accounts that have the saved file, in the path order of SavedFiles.
base::Result<std::vector<Account>> Accounts(base::FolderArg client, const std::string& fileName) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<std::string> paths, SavedFiles(client, fileName));
  std::vector<Account> out;
  out.reserve(paths.size());
  for (std::string& p : paths) {
    // Two steps up drop the file and SavedVariables, leaving the account folder, whose last part
    // is the name. This must be read before the path is moved into the result.
    std::string name = baseName(dirName(dirName(p)));
    out.push_back(Account{std::move(name), std::move(p)});
  }
  return out;
}

namespace {

// newestChange below an open folder fd, depth folders down from the top: each folder opened
// relative to the one above with O_NOFOLLOW; the descriptors open at a time grow with the depth,
// not with the width.
void noteNewest(int fd, int depth, const std::function<void(const struct stat&)>& note) {
  // A descriptor of its own: the listing moves its position.
  base::UniqueFd listed(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return;
  DIR* d = ::fdopendir(listed.get());
  // On this path the descriptor still belongs to listed, which closes it; ownership passes on only
  // once the stream exists.
  if (!d) return;
  listed.release();  // closedir closes it now
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat est{};
    // A link counts with its own time, not its target's. An entry that vanished since it was
    // listed is passed over.
    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    note(est);
    // The entry was noted above, so a folder at the depth limit still counts by its own time, but
    // its contents don't.
    if (!S_ISDIR(est.st_mode) || depth >= kNewestChangeDepth) continue;
    base::UniqueFd sub(
        ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) noteNewest(sub.get(), depth + 1, note);
  }
  ::closedir(d);
}

}  // namespace

// The folder's own time counts along with those of the entries below it. If it can't be opened or
// read, the result is the default time, which CharactersPlayed then sorts as a date like any
// other.
base::WallTime newestChange(base::FolderArg dir) {
  base::WallTime newest{};
  // Lets the first time seen win even when it lies before the default value, which a plain
  // comparison would keep.
  bool any = false;
  auto note = [&](const struct stat& st) {
    base::WallTime t = timeOf(st);
    if (!any || t > newest) newest = t;
    any = true;
  };
  auto top = dir.Open();
  if (!top) return newest;
  struct stat st{};
  if (::fstat(top->Fd(), &st) != 0) return newest;
  note(st);
  noteNewest(top->Fd(), 1, note);
  return newest;
}

base::Result<std::vector<Character>> CharactersPlayed(base::FolderArg client,
                                                      const std::string& account) {
  std::vector<Character> kept;
  // Must be an ordered map: the search for "Name Realm" further down relies on its sorted keys.
  std::map<std::string, size_t> index;  // name -> position in kept
  detail::gameFolder acc = detail::openClient(client);
  for (std::string_view part :
       {std::string_view("WTF"), std::string_view("Account"), std::string_view(account)}) {
    auto next = detail::openMatch(acc, part);
    if (!next || !next->dir) return std::vector<Character>{};
    acc = std::move(*next);
  }
  // Each realm folder's character folders; the account-wide saved files' folder is no realm.
  for (const std::string& realm : detail::listSorted(acc)) {
    if (base::EqualFoldASCII(realm, "SavedVariables")) continue;
    auto realmDir = detail::openEntry(acc, realm);
    if (!realmDir || !realmDir->dir) continue;
    for (const std::string& character : detail::listSorted(*realmDir)) {
      auto charDir = detail::openEntry(*realmDir, character);
      if (!charDir || !charDir->dir) continue;
      std::string name = character;
      // Makes "Ann-Realm" and "Ann Realm" one key, so both folders count as one character.
      std::replace(name.begin(), name.end(), '-', ' ');
      base::WallTime t = newestChange(*charDir->dir);
      auto it = index.find(name);
      if (it == index.end()) {
        // The size before the push is the position the new entry will get. The map copies the name
        // here, before the next line moves it away.
        index.emplace(name, kept.size());
        kept.push_back(Character{std::move(name), t});
      } else if (t > kept[it->second].LastPlayed) {
        // The same name under another realm folder adds no second entry; the later time wins.
        kept[it->second].LastPlayed = t;
      }
    }
  }

  // A bare Name beside a "Name Realm" is the same character.
  std::vector<Character> out;
  for (Character& c : kept) {
    if (c.Name.find(' ') == std::string::npos) {
      // The first key not below "Ann " is "Ann Realm" if such a key exists, so looking at one
      // entry is enough. The added space keeps "Anna Realm" from hiding "Ann".
      auto next = index.lower_bound(c.Name + " ");
      if (next != index.end() && next->first.starts_with(c.Name + " ")) continue;
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Character& a, const Character& b) {
    // Latest first; equal times fall back to the name so the order doesn't depend on the sort.
    if (a.LastPlayed != b.LastPlayed) return a.LastPlayed > b.LastPlayed;
    return a.Name < b.Name;
  });
  return out;
}

// The same characters as CharactersPlayed, but ordered by name instead of by time.
base::Result<std::vector<std::string>> Characters(base::FolderArg client,
                                                  const std::string& account) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<Character> chars, CharactersPlayed(client, account));
  std::vector<std::string> names;
  names.reserve(chars.size());
  for (Character& c : chars) names.push_back(std::move(c.Name));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ostrel::wowpath
