// Data folder, start at login and wording.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/platform/services.h"

namespace ostrel::platform {

namespace {

// An environment variable when it holds an absolute path, else empty.
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

// Empty when neither the variable nor a home folder can be found; AutostartPath passes that on as
// an empty path.
std::string configHome() {
  std::string dir = absoluteEnv("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir;
  std::string home = HomeDir();
  if (home.empty()) return {};
  return base::JoinPath(home, ".config");
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// matched again: turning one backslash into two ends after a single pass. The pattern must not be
// empty, since it would match everywhere and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

}  // namespace

std::string HomeDir() {
  std::string home = absoluteEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found still null. The path points into buf, and the
  // return copies it into a string before buf is freed.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// With HOME at "/h" and no XDG_DATA_HOME the folder lies under "/h/.local/share". An empty result
// means that no home folder is known, and nothing is created here.
std::string DataDir() {
  std::string base = absoluteEnv("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = HomeDir();
    if (home.empty()) return {};
    base = base::JoinPath(base::JoinPath(home, ".local"), "share");
  }
  return base::JoinPath(base, kAppName);
}

std::string AutostartPath() {
  std::string dir = configHome();
  if (dir.empty()) return {};
  return base::JoinPath(base::JoinPath(dir, "autostart"), std::string(kAppName) + ".desktop");
}

// Paths that the entry cannot carry are refused with an error; the rest are escaped. Nothing is
// written to disk.
base::Result<std::string> AutostartEntry(std::string_view programPath) {
  if (programPath.empty()) return base::Failf("no program path for the autostart entry");
  if (programPath[0] != '/')
    return base::Failf("program path {} for the autostart entry is not absolute",
                       base::Quote(programPath));
  if (!base::ValidUTF8(programPath))
    return base::Failf("program path {} for the autostart entry is not UTF-8",
                       base::Quote(programPath));
  // A newline would end the Exec line and turn the rest of the path into further keys. The byte is
  // taken as unsigned because the parts of multi-byte UTF-8 characters would be negative as signed
  // char and count as below 0x20.
  for (unsigned char c : programPath)
    if (c < 0x20 || c == 0x7f)
      return base::Failf("program path {} for the autostart entry holds a control character",
                         base::Quote(programPath));
  // The Exec rules: the argument in double quotes, with '"', '`', '$' and '\' escaped by a
  // backslash inside them, and '%' doubled (field codes). Then the rules of a string value,
  // applied before the quoting when the file is read, double every backslash.
  std::string quoted = "\"";
  for (char c : programPath) {
    // For the path /a/$b% this loop yields "/a/\$b%%", quotes included, and the doubling
    // afterwards makes it "/a/\\$b%%". A backslash in the path ends up as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // This has to follow the quoting, so that the backslashes added as escapes are doubled as well.
  std::string exec = replaceAll(quoted, "\\", "\\\\");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ostrel: Hollowmere\n"
         "Comment=Uploads your Ostrel records and coaches your duels\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Result<void> SetStartAtLogin(bool on, std::string_view programPath) {
  std::string path = AutostartPath();
  if (path.empty()) return base::Failf("no home folder for the autostart entry");
  if (!on) {
    // An entry that is already gone counts as success, so switching off twice is fine. The program
    // path is not looked at in this branch.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::SysError("removing " + path, errno));
    return {};
  }
  // Built before the folder is made, so a refused program path leaves the disk untouched.
  OSTREL_ASSIGN_OR_RETURN(std::string entry, AutostartEntry(programPath));
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(base::DirName(path), 0700));
  return base::WriteFileAtomic(path, entry, {.mode = 0644, .sync = true});
}

// Gives the reason for not touching the autostart entry, or an empty string when there is none. An
// empty or relative program path also gives an empty string, unless the server flag has already
// supplied a reason.
std::string AutostartLeftAlone(std::string_view programPath, std::string_view serverFlag) {
  if (!serverFlag.empty() && !serverFlag.starts_with("https://"))
    return "the server given with -server is not https (a test server)";
  if (programPath.empty() || programPath[0] != '/') return {};
  std::string dir = base::DirName(std::string(programPath));
  // Climbs from the program's folder to the root: /src/build/bin/app looks in /src/build/bin,
  // /src/build, /src and /. It comes before the test for "bin" because a build folder may have a
  // bin folder of its own, which would pass that test.
  for (std::string at = dir;;) {
    std::string cache = base::JoinPath(at, "CMakeCache.txt");
    struct stat st{};
    if (::stat(cache.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return "the program runs from a build folder (" + cache + ")";
    std::string up = base::DirName(at);
    // Ends the climb once DirName has no higher folder to give; without it the loop would stay at
    // the root.
    if (up == at || up.empty()) break;
    at = std::move(up);
  }
  size_t slash = dir.rfind('/');
  // Only the last part of the folder counts: "/usr/bin" passes, while "/opt/tool" is reported.
  if (dir.substr(slash == std::string::npos ? 0 : slash + 1) != "bin")
    return "the program is not installed (its folder " + dir + " is not a bin folder)";
  return {};
}

// Goes by the presence of a regular file alone; what the entry says is not read.
bool StartsAtLogin() {
  std::string path = AutostartPath();
  if (path.empty()) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns what is on disk afterwards, not what was asked for: if removing the entry fails, the
// result is still true. The error itself goes only to the log, so a caller should show the
// returned state.
bool ApplyStartAtLogin(bool on, std::string_view programPath, const base::Logger& log) {
  if (auto r = SetStartAtLogin(on, programPath); !r) {
    log.Warn("start at login", {{"on", on}, {"err", r.error()}});
    return StartsAtLogin();
  }
  return StartsAtLogin();
}

bool AttachTerminal() { return ::isatty(STDERR_FILENO) == 1; }

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(base::SysError("reading /proc/self/exe", errno));
    // readlink neither ends the text with a null nor reports truncation. A completely filled
    // buffer may therefore hold a cut path, and only a shorter result is taken as whole.
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    // Doubling from 4096, the last size tried is 2097152 bytes; after that the call gives up
    // instead of growing without end.
    if (buf.size() > (1u << 20)) return base::Failf("program path too long");
    buf.resize(buf.size() * 2);
  }
}

bool InnoInstall(const std::string&) { return false; }

// Both phrases are matched exactly, case included, and text that holds neither comes back
// unchanged.
std::string LocalWording(std::string_view text) {
  std::string out = replaceAll(std::string(text), "Start with Windows", kStartAtLoginLabel);
  return replaceAll(std::move(out), "the Start menu", "your applications menu");
}

}  // namespace ostrel::platform
