/*
 * Turns Windows drive paths into folders inside the Wine prefixes found on this machine.
 * CurrentWineEnv gives the starting folders, WinePrefixes searches them for an ordered list of
 * prefixes, and HostGameDirs hands that list to WinePaths one prefix at a time.
 * LocalGameDirExample builds its text from the path alone and reads no disk. The path functions
 * share IsWindowsDrivePath as their gate and driveParts as their cleaner, so the gate must run
 * before the first two characters are cut off. No state is kept between calls.
 */
#include "internal/platform/gamedirs.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "internal/base/ascii.h"
#include "internal/base/file.h"

namespace ostrel::platform {

namespace {

// stat follows links, so a link to a folder counts as one; a failed stat reads as "not a folder".
bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The sub-folders of a folder, names in byte order; none when it can't be read.
std::vector<std::string> subFolders(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (isDir(base::JoinPath(dir, name))) out.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the list of prefixes the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// The parts of the path after "X:", lexically cleaned: empty parts and "." dropped, ".." taking
// back the part before it but never climbing above the drive's root.
std::vector<std::string_view> driveParts(std::string_view rest) {
  // The views point into the caller's text and are valid as long as it is. "/Games\..\..\x//y"
  // gives {"x", "y"}: the first ".." removes "Games", the second finds nothing to remove, and the
  // empty part between the slashes is dropped.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace

bool IsWindowsDrivePath(std::string_view path) {
  // The length test comes first because a string_view index is unchecked; likewise path[2] below
  // is read once size 2 is ruled out.
  if (path.size() < 2 || !asciiLetter(path[0]) || path[1] != ':') return false;
  return path.size() == 2 || path[2] == '\\' || path[2] == '/';
}

WineEnv CurrentWineEnv() {
  WineEnv env;
  if (const char* p = std::getenv("WINEPREFIX")) env.winePrefix = p;
  // A relative HOME is treated like a missing one.
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    env.home = h;
  } else {
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, hence both tests. The
    // entry's strings lie in buf, so the home folder is copied out before buf goes.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
      env.home = found->pw_dir;
  }
  return env;
}

std::vector<std::string> WinePrefixes(const WineEnv& env) {
  std::vector<std::string> candidates;
  if (!env.winePrefix.empty() && env.winePrefix[0] == '/') candidates.push_back(env.winePrefix);
  if (!env.home.empty() && env.home[0] == '/') {
    auto eachIn = [&](const std::string& dir, std::string_view below) {
      for (const std::string& name : subFolders(dir)) {
        std::string c = base::JoinPath(dir, name);
        candidates.push_back(below.empty() ? c : base::JoinPath(c, below));
      }
    };
    candidates.push_back(base::JoinPath(env.home, ".wine"));
    eachIn(base::JoinPath(env.home, "Games"), "");
    for (const char* steam : {".steam/steam", ".local/share/Steam",
                              ".var/app/com.valvesoftware.Steam/.local/share/Steam"})
      eachIn(base::JoinPath(base::JoinPath(env.home, steam), "steamapps/compatdata"), "pfx");
    eachIn(base::JoinPath(env.home, ".local/share/bottles/bottles"), "");
  }
  std::vector<std::string> out;
  std::vector<std::string> seen;  // each listed prefix with its links resolved
  // Trailing slashes are cut first, so that "/home/u/.wine/" and "/home/u/.wine" compare equal; a
  // lone "/" is kept.
  for (std::string& c : candidates) {
    while (c.size() > 1 && c.back() == '/') c.pop_back();
    if (std::find(out.begin(), out.end(), c) != out.end()) continue;
    if (!isDir(base::JoinPath(c, "dosdevices"))) continue;
    // The resolved path serves for comparison, while the path as first reached is what gets
    // listed. If realpath fails, the unresolved path stands in for it.
    std::string real = c;
    if (char* r = ::realpath(c.c_str(), nullptr)) {
      real = r;
      std::free(r);
    }
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.push_back(std::move(real));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> WinePaths(std::string_view windowsPath,
                                   const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  if (!IsWindowsDrivePath(windowsPath)) return out;
  std::string drive = {base::ToLowerASCII(windowsPath[0]), ':'};
  std::vector<std::string_view> parts = driveParts(windowsPath.substr(2));
  for (const std::string& prefix : prefixes) {
    std::string root = base::JoinPath(base::JoinPath(prefix, "dosdevices"), drive);
    struct stat st{};
    // Checks the drive alone: the rest of the path need not exist. stat follows the link, so a
    // drive whose target is gone is skipped.
    if (::stat(root.c_str(), &st) != 0) continue;
    std::string path = root;
    for (std::string_view part : parts) {
      path += '/';
      path += part;
    }
    out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> HostGameDirs(const std::vector<std::string>& candidates,
                                      const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& c : candidates)
    if (!IsWindowsDrivePath(c)) out.push_back(c);
  for (const std::string& prefix : prefixes) {
    // A list of one prefix per call keeps all of a prefix's places together. With "C:\One" and
    // "D:\Two", and only the first prefix having d:, the order is first c:/One, first d:/Two,
    // second c:/One.
    const std::vector<std::string> one = {prefix};
    for (const std::string& c : candidates) {
      if (!IsWindowsDrivePath(c)) continue;
      for (std::string& p : WinePaths(c, one)) out.push_back(std::move(p));
    }
  }
  return out;
}

std::string LocalGameDirExample(std::string_view windowsPath) {
  if (!IsWindowsDrivePath(windowsPath)) return std::string(windowsPath);
  char letter = base::ToLowerASCII(windowsPath[0]);
  // "C:\" has no parts to append and gives plain "~/.wine/drive_c".
  std::string path =
      letter == 'c' ? "~/.wine/drive_c" : "~/.wine/dosdevices/" + std::string{letter, ':'};
  for (std::string_view part : driveParts(windowsPath.substr(2))) {
    path += '/';
    path += part;
  }
  return path;
}

}  // namespace ostrel::platform
