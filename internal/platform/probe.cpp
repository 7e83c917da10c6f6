// Whether any other process runs from a folder: its image, its current folder or a mapped file.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "internal/base/file.h"
#include "internal/platform/services.h"

namespace ostrel::platform {

namespace {

// A lexically cleaned absolute path: no doubled separators, no "." parts, ".." taking back the
// part before it, no trailing separator (the root stays "/").
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

struct Prefixes {
  std::vector<std::string> list;  // each ends with "/"

  bool match(std::string_view path) const {
    // The kernel marks files removed since they were opened.
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    for (const std::string& p : list)
      if (path.starts_with(p)) return true;
    return false;
  }
};

// Whether a line of /proc/<pid>/maps names a file under one of the prefixes: the path is the
// sixth field and runs to the end of the line (it may hold blanks).
bool mapsMatch(const std::string& mapsPath, const Prefixes& pre) {
  FILE* f = std::fopen(mapsPath.c_str(), "re");
  if (!f) return false;
  bool found = false;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while (!found && (n = ::getline(&line, &cap, f)) > 0) {
    std::string_view l(line, size_t(n));
    if (l.ends_with('\n')) l.remove_suffix(1);
    size_t slash = l.find('/');
    if (slash == std::string_view::npos) continue;
    found = pre.match(l.substr(slash));
  }
  std::free(line);
  std::fclose(f);
  return found;
}

}  // namespace

bool RunningFromIn(const std::string& procRoot, const std::string& folder, pid_t selfPid) {
  if (folder.empty()) return false;
  std::string abs = folder;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return false;
    abs = std::string(cwd) + "/" + abs;
  }
  Prefixes pre;
  std::string clean = cleanPath(abs);
  if (clean == "/") return false;  // every process would match
  pre.list.push_back(clean + "/");
  // The kernel reports resolved paths; the folder may be reached through a link (a Wine prefix's
  // dosdevices/c: points at drive_c).
  if (char* real = ::realpath(clean.c_str(), nullptr)) {
    std::string r = real;
    std::free(real);
    if (r != clean && r != "/") pre.list.push_back(r + "/");
  }

  DIR* d = ::opendir(procRoot.c_str());
  if (!d) return false;
  bool found = false;
  while (!found) {
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (std::string(name) == std::to_string(selfPid)) continue;
    std::string dir = base::JoinPath(procRoot, name);
    found = pre.match(readLink(dir + "/exe")) || pre.match(readLink(dir + "/cwd")) ||
            mapsMatch(dir + "/maps", pre);
  }
  ::closedir(d);
  return found;
}

bool RunningFrom(const std::string& folder) { return RunningFromIn("/proc", folder, ::getpid()); }

}  // namespace ostrel::platform
