// Starting other programs: the browser and the installer through xdg-open, and the Windows
// installer's command line as a pure function.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/base/ascii.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/quote.h"
#include "internal/platform/services.h"

extern char** environ;

namespace ostrel::platform {

namespace {

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace

namespace {

// How a started child ended, written by its reaper thread.
struct Ending {
  base::Mutex mu;  // a leaf lock
  base::CondVar cv;
  bool ended GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;  // as waitpid gives it (0 also when it could not be had)
};

// Starts argv detached and reaps it on a thread of its own, which tells `ending` (when given) how
// it ended.
base::Result<pid_t> spawnReaped(const std::vector<std::string>& argv,
                                std::shared_ptr<Ending> ending) {
  if (argv.empty() || argv[0].empty()) return base::Failf("no program to start");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child gets only its standard descriptors. Ours all close on exec but libcurl's sockets:
  // the connections it keeps open between calls, which a browser started here would otherwise
  // hold open for as long as it runs.
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  // A session of its own, so the child outlives us and our terminal's signals; the signals this
  // process blocks or catches start out plain in the child.
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&dflt, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The program not found, or not runnable, is reported here: glibc's posix_spawnp waits for the
  // exec.
  int err = ::posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return base::Fail(base::SysError("starting " + argv[0], err));
  // Never waited for by the caller; reaped here so it leaves no zombie.
  std::thread([pid, ending = std::move(ending)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      status = 0;
      break;
    }
    if (!ending) return;
    {
      base::MutexLock l(ending->mu);
      ending->ended = true;
      ending->status = status;
    }
    ending->cv.NotifyAll();
  }).detach();
  return pid;
}

}  // namespace

base::Result<pid_t> SpawnDetached(const std::vector<std::string>& argv) {
  return spawnReaped(argv, nullptr);
}

base::Result<void> SpawnWatched(const std::vector<std::string>& argv,
                                std::chrono::nanoseconds watch) {
  auto ending = std::make_shared<Ending>();
  OSTREL_RETURN_IF_ERROR(spawnReaped(argv, ending));
  base::UniqueLock l(ending->mu);
  auto deadline = std::chrono::steady_clock::now() + watch;
  while (!ending->ended && ending->cv.WaitUntil(l, deadline)) {
  }
  if (!ending->ended) return {};  // runs on
  const int st = ending->status;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  std::string what = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) what += " " + base::Quote(argv[i]);
  if (WIFSIGNALED(st)) return base::Failf("{}: ended by signal {}", what, WTERMSIG(st));
  return base::Failf("{}: exit status {}", what, WEXITSTATUS(st));
}

namespace {

// The checks OpenBrowser makes, with the name of what is refused.
base::Result<void> webAddress(std::string_view url) {
  std::string_view rest;
  if (hasPrefixFold(url, "https://"))
    rest = url.substr(8);
  else if (hasPrefixFold(url, "http://"))
    rest = url.substr(7);
  else
    return base::Failf("not opening {}: only http and https addresses are opened",
                       base::Quote(url));
  if (rest.empty() || rest[0] == '/')
    return base::Failf("not opening {}: no host", base::Quote(url));
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return base::Failf("not opening {}: it holds a blank or a control character",
                         base::Quote(url));
  return {};
}

// An address placed in the redirect page as it stands, in an attribute and in a script string:
// one holding none of these needs no escaping there but "&" in the attribute.
bool plainInPage(std::string_view url) {
  return url.find_first_of("\"'<>\\`") == std::string_view::npos;
}

std::string attributeText(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

}  // namespace

base::Result<void> OpenBrowser(std::string_view url) {
  OSTREL_RETURN_IF_ERROR(webAddress(url));
  OSTREL_RETURN_IF_ERROR(SpawnDetached({"xdg-open", std::string(url)}));
  return {};
}

std::string LocalPageRedirect(std::string_view url) {
  std::string attr = attributeText(url);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" +
         attr +
         "\">\n"
         "<title>Ostrel: Hollowmere</title>\n"
         "<script>location.replace(\"" +
         std::string(url) +
         "\");</script>\n"
         "</head>\n<body>\n<p><a href=\"" +
         attr +
         "\">Open the Ostrel page</a></p>\n"
         "</body>\n</html>\n";
}

base::Result<void> OpenLocalPage(const std::string& folder, std::string_view url) {
  OSTREL_RETURN_IF_ERROR(webAddress(url));
  if (!plainInPage(url))
    return base::Failf("not opening {}: it holds a quote, a backslash or an angle bracket",
                       base::Quote(url));
  if (folder.empty()) return base::Failf("no folder for the page file");
  std::string dir = folder;
  if (dir[0] != '/') {
    // The browser is started elsewhere: the file is named by its absolute path.
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return base::Fail(base::SysError("current folder", errno));
    dir = base::JoinPath(cwd, dir);
  }
  std::string path = base::JoinPath(dir, kLocalPageFile);
  OSTREL_RETURN_IF_ERROR(
      base::WriteFileAtomic(path, LocalPageRedirect(url), base::WriteOptions{0600, false}));
  OSTREL_RETURN_IF_ERROR(SpawnDetached({"xdg-open", path}));
  return {};
}

base::Result<void> RunInstaller(const std::string& path, std::chrono::nanoseconds watch) {
  if (path.empty()) return base::Failf("no installer to start");
  // A name that begins with "-" would read as an option.
  std::string arg = path[0] == '-' ? "./" + path : path;
  // xdg-open that fails at once (no program on this desktop opens such a file: status 3 or 4)
  // has not started the installer.
  return SpawnWatched({"xdg-open", arg}, watch);
}

std::string_view WindowsExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '\\' || c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

Command WindowsInstallerCommand(std::string_view path, std::string_view systemDir) {
  std::string_view ext = WindowsExtension(path);
  if (base::EqualFoldASCII(ext, ".msi")) {
    std::string dir(systemDir);
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    std::string log = std::string(path.substr(0, path.size() - ext.size())) + ".log";
    return {dir + "\\msiexec.exe", {"/i", std::string(path), "/qn", "/norestart", "/l*v", log}};
  }
  return {std::string(path), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}};
}

std::string WindowsQuoteArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool needsBackslash = false, hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(s);
  if (!needsBackslash) return "\"" + std::string(s) + "\"";
  std::string out;
  if (hasSpace) out += '"';
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      slashes++;
    } else if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (hasSpace) {
    // Backslashes before the closing quote are doubled too.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string WindowsCommandLine(const Command& c) {
  std::string out = WindowsQuoteArg(c.program);
  for (const std::string& a : c.args) {
    out += ' ';
    out += WindowsQuoteArg(a);
  }
  return out;
}

}  // namespace ostrel::platform
