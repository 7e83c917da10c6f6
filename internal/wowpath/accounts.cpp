// WoW accounts, their saved files and their characters.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::wowpath {

namespace {

base::WallTime timeOf(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

base::Result<std::vector<std::string>> SavedFiles(const std::string& clientDir,
                                                  const std::string& fileName) {
  OSTREL_ASSIGN_OR_RETURN(
      std::vector<std::string> paths,
      glob(escapeGlob(clientDir) + "/WTF/Account/*/SavedVariables/" + escapeGlob(fileName)));
  std::sort(paths.begin(), paths.end());
  return paths;
}

base::Result<std::vector<Account>> Accounts(const std::string& clientDir,
                                            const std::string& fileName) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<std::string> paths, SavedFiles(clientDir, fileName));
  std::vector<Account> out;
  out.reserve(paths.size());
  for (std::string& p : paths) {
    std::string name = baseName(dirName(dirName(p)));
    out.push_back(Account{std::move(name), std::move(p)});
  }
  return out;
}

base::WallTime newestChange(const std::string& dir) {
  base::WallTime newest{};
  bool any = false;
  auto note = [&](const struct stat& st) {
    base::WallTime t = timeOf(st);
    if (!any || t > newest) newest = t;
    any = true;
  };
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return newest;
  note(st);
  if (!S_ISDIR(st.st_mode)) return newest;

  // Depth-first with an explicit stack of folder paths, links never followed below the top.
  std::vector<std::string> pending = {dir};
  while (!pending.empty()) {
    std::string cur = std::move(pending.back());
    pending.pop_back();
    base::UniqueFd owned(::open(cur.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!owned) continue;
    DIR* d = ::fdopendir(owned.get());
    if (!d) continue;
    const int fd = owned.release();  // closedir closes it now
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat est{};
      if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      note(est);
      if (S_ISDIR(est.st_mode)) pending.push_back(base::JoinPath(cur, n));
    }
    ::closedir(d);
  }
  return newest;
}

base::Result<std::vector<Character>> CharactersPlayed(const std::string& clientDir,
                                                      const std::string& account) {
  OSTREL_ASSIGN_OR_RETURN(
      std::vector<std::string> paths,
      glob(escapeGlob(clientDir) + "/WTF/Account/" + escapeGlob(account) + "/*/*"));

  std::vector<Character> kept;
  std::map<std::string, size_t> index;  // name -> position in kept
  for (const std::string& p : paths) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (baseName(dirName(p)) == "SavedVariables") continue;
    std::string name = baseName(p);
    std::replace(name.begin(), name.end(), '-', ' ');
    base::WallTime t = newestChange(p);
    auto it = index.find(name);
    if (it == index.end()) {
      index.emplace(name, kept.size());
      kept.push_back(Character{std::move(name), t});
    } else if (t > kept[it->second].LastPlayed) {
      kept[it->second].LastPlayed = t;
    }
  }

  // A bare Name beside a "Name Realm" is the same character.
  std::vector<Character> out;
  for (Character& c : kept) {
    if (c.Name.find(' ') == std::string::npos) {
      auto next = index.lower_bound(c.Name + " ");
      if (next != index.end() && next->first.starts_with(c.Name + " ")) continue;
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Character& a, const Character& b) {
    if (a.LastPlayed != b.LastPlayed) return a.LastPlayed > b.LastPlayed;
    return a.Name < b.Name;
  });
  return out;
}

base::Result<std::vector<std::string>> Characters(const std::string& clientDir,
                                                  const std::string& account) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<Character> chars, CharactersPlayed(clientDir, account));
  std::vector<std::string> names;
  names.reserve(chars.size());
  for (Character& c : chars) names.push_back(std::move(c.Name));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ostrel::wowpath
