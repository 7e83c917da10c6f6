// Finding and recognising the client folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/utf8.h"
#include "internal/platform/gamedirs.h"
#include "internal/platform/services.h"
#include "internal/wowpath/gamepath_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::wowpath {

namespace {

// Follows links, so a link to a file counts as a file. A path that can't be examined gives false.
bool isNonDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<base::WallTime> modTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The drive letter varies slowest, so every C: candidate comes before the first D: one.
std::vector<std::string> buildDefaultGameDirs() {
  std::vector<std::string> out;
  for (char letter = 'C'; letter <= 'Z'; ++letter)
    for (std::string_view base : kBaseDirs)
      for (std::string_view flavor : kFlavors)
        out.push_back(std::string(1, letter) + ":\\" + std::string(base) + "\\" +
                      std::string(flavor));
  return out;
}

// Strips runs of either quote from each end without asking for a matching pair, so a path with
// only one quote left from pasting works too.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string absolute(const std::string& cleaned) {
  if (!cleaned.empty() && cleaned[0] == '/') return cleaned;
  char buf[PATH_MAX];
  // If the working folder can't be read, the path stays relative.
  if (::getcwd(buf, sizeof buf) == nullptr) return cleaned;
  return cleanPath(base::JoinPath(buf, cleaned));
}

// Steps 3 and 4 of Resolve on one absolute, clean path.
std::string resolvePath(std::string dir) {
  // Tried before the folder itself, so a folder holding several flavors leads to the best of them.
  if (std::string f = BestFlavor(dir); !f.empty()) return f;
  if (IsGameDir(dir)) return dir;
  // Lets the text name a place inside the client: from <client>/WTF/Account/A/SavedVariables, four
  // steps up reach <client>.
  for (int i = 0; i < 4; ++i) {
    std::string parent = dirName(dir);
    // The top folder is its own parent, so going on would only repeat it.
    if (parent == dir) break;
    dir = std::move(parent);
    if (std::string f = BestFlavor(dir); !f.empty()) return f;
    if (IsGameDir(dir)) return dir;
  }
  return "";
}

}  // namespace

const std::vector<std::string>& DefaultGameDirs() {
  static const std::vector<std::string> dirs = buildDefaultGameDirs();
  return dirs;
}

// Counts how many of the three folders exist, from 0 to 3. BestFlavor uses the number as a score,
// IsGameDir as a threshold.
int played(const std::string& dir) {
  int n = 0;
  const detail::gameFolder client = detail::openCandidate(dir);
  if (!client.dir) return 0;
  for (const char* sub : {"Interface", "WTF", "Data"})
    if (auto f = detail::openMatch(client, sub); f && f->dir) ++n;
  return n;
}

bool IsGameDir(const std::string& dir) {
  if (dir.empty()) return false;
  // One such folder proves little, so with fewer than two an executable or an app bundle must
  // settle it.
  if (played(dir) >= 2) return true;
  for (const char* exe : {"WowB.exe", "WowClassic.exe", "Wow.exe"})
    if (auto path = InGameDir(dir, exe); path && isNonDir(*path)) return true;
  // Escaping keeps brackets or stars in the folder's own name from acting as a pattern; only the
  // star added here is one.
  auto apps = glob(escapeGlob(dir) + "/World of Warcraft*.app");
  return apps && !apps->empty();
}

std::string BestFlavor(const std::string& root) {
  std::string best;
  // Below the lowest real score, so a folder recognised by its executable alone, with score 0, can
  // still be chosen.
  int bestScore = -1;
  base::WallTime bestTime{};
  for (std::string_view flavor : kFlavors) {
    std::string cand = cleanPath(base::JoinPath(root, flavor));
    if (!IsGameDir(cand)) continue;
    int score = played(cand);
    if (auto f = base::Folder::Open(cand))
      if (auto saved = SavedFiles(*f, std::string(kSavedFile)); saved && !saved->empty())
        score += 10;
    // The config's time only breaks ties between equal scores. Without a config the default time
    // stands in, and if the times are equal too, the flavor listed first stays.
    auto config = InGameDir(cand, "WTF/Config.wtf");
    base::WallTime t = config ? modTime(*config).value_or(base::WallTime{}) : base::WallTime{};
    if (score > bestScore || (score == bestScore && t > bestTime)) {
      best = std::move(cand);
      bestScore = score;
      bestTime = t;
    }
  }
  return best;
}

std::string Resolve(std::string_view text) {
  return Resolve(text, platform::WinePrefixes(platform::CurrentWineEnv()));
}

std::string Resolve(std::string_view text, const std::vector<std::string>& winePrefixes) {
  // Trimmed again after the quotes go, since a quoted path may have spaces just inside them.
  std::string_view t = base::TrimSpace(trimQuotes(base::TrimSpace(text)));
  if (t.empty()) return "";
  // Only the user's own home is expanded; a form like ~name is taken as an ordinary relative path.
  if (t == "~" || t.starts_with("~/")) {
    std::string home = platform::HomeDir();
    if (home.empty()) return "";
    return resolvePath(cleanPath(home + std::string(t.substr(1))));
  }
  if (platform::IsWindowsDrivePath(t)) {
    // One drive path may map to a place in several Wine prefixes; the first that leads to a client
    // wins.
    for (const std::string& host : platform::WinePaths(t, winePrefixes))
      if (std::string dir = resolvePath(cleanPath(host)); !dir.empty()) return dir;
    return "";
  }
  return resolvePath(absolute(cleanPath(t)));
}

std::string FindGameDir(const std::vector<std::string>& candidates) {
  return FindGameDir(candidates, platform::WinePrefixes(platform::CurrentWineEnv()));
}

std::string FindGameDir(const std::vector<std::string>& candidates,
                        const std::vector<std::string>& winePrefixes) {
  for (const std::string& cand : platform::HostGameDirs(candidates, winePrefixes)) {
    if (!IsGameDir(cand)) continue;
    // A recognised candidate shows where an install is, not which flavor to use, so its parent is
    // searched for the best one. The candidate itself is returned only if that finds none.
    if (std::string f = BestFlavor(dirName(cand)); !f.empty()) return f;
    return cand;
  }
  return "";
}

std::vector<std::string> FindGameDirs(const std::vector<std::string>& candidates) {
  return FindGameDirs(candidates, platform::WinePrefixes(platform::CurrentWineEnv()));
}

std::vector<std::string> FindGameDirs(const std::vector<std::string>& candidates,
                                      const std::vector<std::string>& winePrefixes) {
  std::vector<std::string> out;
  for (const std::string& cand : platform::HostGameDirs(candidates, winePrefixes)) {
    if (!IsGameDir(cand)) continue;
    std::string dir = BestFlavor(dirName(cand));
    if (dir.empty()) dir = cand;
    // Candidates that are flavors of one install all lead to the same best folder, so it is added
    // once, at its first position.
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
  }
  return out;
}

}  // namespace ostrel::wowpath
