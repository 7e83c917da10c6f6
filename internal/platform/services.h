// The OS seam (package platform), the shell's services on Linux: the default data folder, start
// at login through an XDG autostart entry, the single-instance guard, the console, the probe for
// a process running from the game folder, opening a web address and launching an installer
// through xdg-open, and the Linux wording of texts that name Windows places.
//
// Every operation is a plain function that stands alone and may be called from any thread. The
// environment is read at each call ($XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_RUNTIME_DIR, $HOME);
// a variable that is set but not an absolute path counts as unset, as the XDG rules say, and a
// runtime folder that is not the user's own private one is not used (PrivateRuntimeDir).
//
// Windows logic that is pure (the installer's command line) is kept here as tested functions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ostrel::base {
class Logger;
}

namespace ostrel::platform {

// The name every per-user object carries (data folder, autostart entry, lock file).
inline constexpr std::string_view kAppName = "OstrelHollowmere";

// ---- data folder ----

// $XDG_DATA_HOME (absolute only), else <home>/.local/share, joined with OstrelHollowmere. Empty
// when neither names a folder (no absolute XDG_DATA_HOME, no home folder): the caller must then
// be given a data folder; "." is never used.
std::string DataDir();

// The user's home folder: $HOME when absolute, else the password entry's; empty when neither.
std::string HomeDir();

// ---- start at login ----

// $XDG_CONFIG_HOME (absolute only) else <home>/.config, then autostart/OstrelHollowmere.desktop.
// Empty when no home folder is known.
std::string AutostartPath();

// The autostart entry for a program: a desktop entry whose Exec line runs the program with no
// arguments, quoted per the desktop-entry rules. An empty path, one that is not absolute, holds a
// control character or is not valid UTF-8 is refused (such an entry would start nothing or
// something else).
base::Result<std::string> AutostartEntry(std::string_view programPath);

// Writes (on) or removes (off) the autostart entry. Off without an entry succeeds. On writes the
// entry atomically (mode 0644), making ~/.config/autostart when needed.
base::Result<void> SetStartAtLogin(bool on, std::string_view programPath);

// Whether the autostart entry exists as a file.
bool StartsAtLogin();

// Why this run leaves the autostart entry alone (neither writes nor removes it), or empty when it
// may change it. Only an installed program is started at login: one that runs from a build
// folder (a CMakeCache.txt in its own folder or any folder above it) or from a folder that is
// not a "bin" folder of an install prefix is not installed; and a run given a server address
// with -server that is not https is a trial against a test server, while the entry would start
// the program with no flags. An empty program path gives empty (SetStartAtLogin then refuses
// it). Looks at the file system only.
std::string AutostartLeftAlone(std::string_view programPath, std::string_view serverFlag);

// What a start-at-login switch (the tray item, the page's save) should show after asking for
// `on`: the state the entry is actually in afterwards. An error is logged (Warn "start at login"
// with err) and leaves the entry, and so the answer, as it was.
bool ApplyStartAtLogin(bool on, std::string_view programPath, const base::Logger& log);

// ---- single instance ----

// The instance that holds the single-instance lock, as it recorded itself in the lock file: its
// process ID and its data folder (an absolute path). Both are empty (0) when the file holds no
// such record: written by an older version, or the holder has not written it yet.
struct InstanceHolder {
  pid_t pid = 0;
  std::string dataDir;
};

// Holds the single-instance lock while it lives (or until Release).
class InstanceGuard {
 public:
  InstanceGuard() = default;
  explicit InstanceGuard(base::UniqueFd fd) : fd_(std::move(fd)) {}
  // A guard that is not held, naming the instance that holds the lock.
  explicit InstanceGuard(InstanceHolder holder) : holder_(std::move(holder)) {}
  InstanceGuard(InstanceGuard&& o) noexcept = default;
  InstanceGuard& operator=(InstanceGuard&& o) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard() { Release(); }

  // Whether this guard holds the lock (false: another instance does).
  bool Held() const { return bool(fd_); }
  // For a guard that is not held: the instance that holds the lock, as far as it is known.
  const InstanceHolder& Holder() const { return holder_; }
  void Release();

 private:
  base::UniqueFd fd_;
  InstanceHolder holder_;
};

// ---- runtime folder ----

// $XDG_RUNTIME_DIR when it is this user's own private folder, as the XDG rules ask of it: an
// absolute path naming a real folder (not a symbolic link) owned by the effective user, with
// mode 0700 (its permission bits exactly). Empty otherwise: unset, relative, missing, or a
// folder other users may reach or write, such as /tmp, where another user could hold the
// instance lock or plant files of their own. Every file this program keeps in the runtime
// folder is placed through this check.
std::string PrivateRuntimeDir();

// The lock file: OstrelHollowmere.lock in PrivateRuntimeDir when there is one, else in the data
// folder.
std::string InstanceLockPath(const std::string& dataDir);

// Takes the single-instance lock: an exclusive flock on the lock file, not waiting, opened
// close-on-exec (a spawned installer or browser never inherits it). A guard that is not Held
// means another instance holds it (no error); its Holder says which, read from the lock file.
// The lock is per user, whatever the data folder: the holder writes its process ID and its data
// folder (made absolute) into the lock file, one a line, so a second start with another data
// folder can tell where the running instance's page is. The lock disappears with its holder,
// however it ends. Failing to open the file is an error; failing to write the record is not.
base::Result<InstanceGuard> SingleInstance(const std::string& dataDir);

// ---- console ----

// Nothing to attach on Linux: a console program already writes to its terminal. True when the
// standard error is a terminal.
bool AttachTerminal();

// The running program's own path (/proc/self/exe), or an error.
base::Result<std::string> ExecutablePath();

// ---- game-running probe ----

// Whether a process other than this one runs from the folder or below it: its program image
// (/proc/<pid>/exe), its current folder (cwd) or any file it maps (/proc/<pid>/maps; under Wine
// the image is the loader, and the game's .exe shows up as a mapped file). The folder is compared
// both as given (cleaned) and with its links resolved; a sibling whose name merely begins with
// the same letters doesn't match. An empty folder is false; what can't be read counts as not
// running.
bool RunningFrom(const std::string& folder);

// The same over a /proc-shaped tree, leaving out the process selfPid (tests build such a tree).
bool RunningFromIn(const std::string& procRoot, const std::string& folder, pid_t selfPid);

// ---- opening addresses and installers ----

// Opens a web address in the user's browser: xdg-open started with an argument list (never a
// shell) in a session of its own, not waited for. Only http and https addresses with no blank or
// control character are opened; anything else is refused.
base::Result<void> OpenBrowser(std::string_view url);

// The file a local page is opened through, in the folder OpenLocalPage is given.
inline constexpr std::string_view kLocalPageFile = "page.html";

// Opens a local page whose address carries a secret (the status page's token) without putting
// the address on any command line, where every local user can read it (/proc/PID/cmdline): the
// address goes into <folder>/page.html (mode 0600, replaced atomically), a small page that sends
// the browser on to it, and xdg-open is given that file's absolute path, as OpenBrowser starts
// it. Only an http or https address holding no blank, control character, quote, backslash or
// angle bracket is taken; anything else is refused and nothing is written.
base::Result<void> OpenLocalPage(const std::string& folder, std::string_view url);

// The page OpenLocalPage writes for an address: a refresh to it at once, the same as a script's
// location.replace (so the file stays out of the browser's history), and a link to follow by hand.
// The address must be one OpenLocalPage takes.
std::string LocalPageRedirect(std::string_view url);

// Hands a downloaded (and verified) installer file to xdg-open, which opens it with the desktop's
// package installer. It counts as started unless xdg-open can't be run or it fails within
// `watch` (ends with a status other than 0, as when no program on this desktop opens such a
// file); an xdg-open still running after `watch` counts as started. Never waits longer.
inline constexpr std::chrono::seconds kInstallerWatch{3};
base::Result<void> RunInstaller(const std::string& path,
                                std::chrono::nanoseconds watch = kInstallerWatch);

// Whether the program came from the older installer: never on Linux.
bool InnoInstall(const std::string& programPath);

// Starts a program with arguments (argv[0] is the program, looked up in PATH), standard input
// from /dev/null, in a new session, without waiting; the child is reaped in the background.
base::Result<pid_t> SpawnDetached(const std::vector<std::string>& argv);

// Starts a program as SpawnDetached does, then waits at most `watch` for it to fail: an error
// when it can't be started, or when it ends within `watch` with an exit status other than 0 or
// by a signal. Still running after `watch`, or ended with status 0: started.
base::Result<void> SpawnWatched(const std::vector<std::string>& argv,
                                std::chrono::nanoseconds watch);

// ---- Windows installer command (pure) ----

struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// The command that installs a downloaded installer on Windows: an ".msi" (any letter case,
// the extension taken from the last path element only) runs <systemDir>\msiexec.exe /i PATH /qn
// /norestart /l*v LOG (LOG: the path with its extension replaced by ".log"); anything else runs
// the file itself with /VERYSILENT /SUPPRESSMSGBOXES /NORESTART.
Command WindowsInstallerCommand(std::string_view path, std::string_view systemDir);

// The extension of a path's last element ("." included), or empty.
std::string_view WindowsExtension(std::string_view path);

// One argument quoted by the Windows command-line rules, so CommandLineToArgvW reads it back:
// an empty one as "", one holding a blank or tab in double quotes, every double quote escaped by
// a backslash with the backslashes before it doubled (and those before the closing quote).
std::string WindowsQuoteArg(std::string_view arg);

// The whole command line: the quoted program, then each quoted argument, blank-separated.
std::string WindowsCommandLine(const Command& c);

// ---- the program's code ----

// The identity of the code running: the GNU build ID of the loaded object that holds this
// package's code (the program itself, which links every package), in hexadecimal; any change of
// the code gives another. Empty when the object carries none (then no cache keyed on it may be
// trusted). Read from the loaded object's headers once; cheap after the first call.
const std::string& CodeID();

// ---- wording ----

// The Linux words for texts that name Windows places: "Start with Windows" becomes "Start at
// login" and "the Start menu" becomes "your applications menu".
inline constexpr std::string_view kStartAtLoginLabel = "Start at login";
std::string LocalWording(std::string_view text);

}  // namespace ostrel::platform
