#include "internal/platform/services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace ostrel::platform {
namespace {

using testsupport::MakeDir;
using testsupport::TempDir;
using testsupport::WriteFile;

// Waits for a file to appear with content (empty when it never does).
std::string waitForFile(const std::string& path) {
  std::string s;
  bool whole = testsupport::Eventually([&] {
    std::ifstream in(path);
    s.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !s.empty() && s.back() == '\n';
  });
  return whole ? s : std::string();
}

// The identity of the code is the build ID that readelf reads from the program file.
TEST(CodeID, IsTheProgramsBuildID) {
  const std::string& id = CodeID();
  EXPECT_EQ(&CodeID(), &id);  // read once
  const std::string cmd = "readelf -n /proc/" + std::to_string(::getpid()) + "/exe 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) GTEST_SKIP() << "readelf is not installed";
  size_t at = out.find("Build ID: ");
  ASSERT_NE(at, std::string::npos) << "the test program has no build ID: " << out;
  std::string want = out.substr(at + 10, out.find('\n', at) - at - 10);
  EXPECT_EQ(id, want);
  EXPECT_GE(id.size(), 16u);
}

TEST(DataDir, FromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/OstrelHollowmere"},
      {"relative/data", "/home/u", "/home/u/.local/share/OstrelHollowmere"},
      {"", "/home/u", "/home/u/.local/share/OstrelHollowmere"},
      {nullptr, "/home/u/", "/home/u/.local/share/OstrelHollowmere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    testsupport::ScopedEnv x("XDG_DATA_HOME", c.xdg);
    testsupport::ScopedEnv h("HOME", c.home);
    EXPECT_EQ(DataDir(), c.want);
  }
  // Without a usable HOME the password entry's home folder is used, never ".".
  testsupport::ScopedEnv x("XDG_DATA_HOME", nullptr);
  testsupport::ScopedEnv h("HOME", "not/absolute");
  std::string d = DataDir();
  EXPECT_NE(d, ".");
  if (!d.empty()) {
    EXPECT_EQ(d[0], '/');
    EXPECT_TRUE(d.ends_with("/.local/share/OstrelHollowmere")) << d;
  }
}

TEST(Autostart, EntryText) {
  auto e = AutostartEntry("/opt/ostrel/ostrel-desktop");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Ostrel: Hollowmere\n"
            "Comment=Uploads your Ostrel records and coaches your duels\n"
            "Exec=\"/opt/ostrel/ostrel-desktop\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The reserved characters: '"', '`', '$', '\' escaped inside the quotes, then every backslash
  // doubled by the string rules; '%' doubled.
  auto odd = AutostartEntry("/a b/$x`y\"z\\w/100%");
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->find("Exec=\"/a b/\\\\$x\\\\`y\\\\\"z\\\\\\\\w/100%%\"\n"), std::string::npos)
      << *odd;

  for (const char* bad : {"", "relative/prog", "/tab\there", "/nl\nhere", "/bad\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AutostartEntry(bad));
  }
}

TEST(Autostart, OnOffAndTheRealLauncherRunsIt) {
  TempDir tmp("  with blank");
  testsupport::ScopedEnv cfg("XDG_CONFIG_HOME", tmp.Join("config").c_str());
  std::string entry = tmp.Join("config/autostart/OstrelHollowmere.desktop");
  EXPECT_EQ(AutostartPath(), entry);
  EXPECT_FALSE(StartsAtLogin());

  // A program whose path holds every character the quoting must protect.
  std::string dir = MakeDir(tmp.Join("bin $HOME `x` \"q\" back\\slash"));
  std::string out = tmp.Join("ran.txt");
  std::string prog = WriteFile(dir + "/prog", "#!/bin/sh\necho \"$0\" > '" + out + "'\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);

  ASSERT_TRUE(SetStartAtLogin(true, prog));
  EXPECT_TRUE(StartsAtLogin());
  EXPECT_EQ(testsupport::FileMode(entry), 0644);

  // The desktop's own launcher (GLib's) reads the entry back and runs exactly that program.
  if (::access("/usr/bin/gio", X_OK) == 0) {
    std::string cmd = "cd / && timeout 20 gio launch '" + entry + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << testsupport::ReadFile(entry);
    EXPECT_EQ(waitForFile(out), prog + "\n");
  } else {
    GTEST_LOG_(INFO) << "gio is not installed: the entry is not launched";
  }

  ASSERT_TRUE(SetStartAtLogin(false, prog));
  EXPECT_FALSE(StartsAtLogin());
  EXPECT_FALSE(testsupport::Exists(entry));
  ASSERT_TRUE(SetStartAtLogin(false, prog));  // twice in a row succeeds
  ASSERT_TRUE(SetStartAtLogin(false, ""));
}

TEST(Autostart, AppliedStateIsWhatIsOnDisk) {
  TempDir tmp;
  testsupport::ScopedEnv cfg("XDG_CONFIG_HOME", tmp.Join("config").c_str());
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger log(sink);

  EXPECT_TRUE(ApplyStartAtLogin(true, "/usr/bin/ostrel-desktop", log));
  std::string before = testsupport::ReadFile(AutostartPath());
  // An empty program path is never written: the old entry stays, the switch still shows on.
  EXPECT_TRUE(ApplyStartAtLogin(true, "", log));
  EXPECT_EQ(testsupport::ReadFile(AutostartPath()), before);
  EXPECT_TRUE(sink->Has({"level=WARN", "msg=\"start at login\""})) << sink->Text();
  EXPECT_FALSE(ApplyStartAtLogin(false, "", log));

  // A folder that can't be made: nothing written, the switch shows off.
  TempDir other;
  testsupport::ScopedEnv cfg2("XDG_CONFIG_HOME", other.Join("config").c_str());
  WriteFile(other.Join("config/autostart"), "a file where the folder should be");
  EXPECT_FALSE(ApplyStartAtLogin(true, "/usr/bin/ostrel-desktop", log));
  EXPECT_EQ(sink->Lines().size(), 2u) << sink->Text();
}

// Only an installed program touches the autostart entry: not one in a build folder, not one
// outside a bin folder, and not a run given a server that is not https.
TEST(Autostart, LeftAloneUnlessInstalled) {
  TempDir tmp;
  WriteFile(tmp.Join("clone/build/CMakeCache.txt"), "# cache\n");
  MakeDir(tmp.Join("clone/build/bin"));
  WriteFile(tmp.Join("clone/build-test/tests/sub/CMakeCache.txt"), "# a cache below, not above\n");
  MakeDir(tmp.Join("prefix/bin"));
  struct Case {
    std::string program, server, want;  // want: the start of the reason, empty when allowed
  } cases[] = {
      {tmp.Join("prefix/bin/ostrel-desktop"), "", ""},
      {tmp.Join("prefix/bin/ostrel-desktop"), "https://ostrel.gg", ""},
      {"/usr/bin/ostrel-desktop", "", ""},
      {tmp.Join("prefix/bin/ostrel-desktop"), "http://127.0.0.1:8080",
       "the server given with -server is not https"},
      {tmp.Join("clone/build/bin/ostrel-desktop"), "",
       "the program runs from a build folder (" + tmp.Join("clone/build/CMakeCache.txt") + ")"},
      {tmp.Join("clone/build/ostrel-desktop"), "https://ostrel.gg",
       "the program runs from a build folder"},
      {tmp.Join("clone/build-test/tests/ostrel-desktop"), "",
       "the program is not installed (its folder " + tmp.Join("clone/build-test/tests") +
           " is not a bin folder)"},
      {tmp.Join("Downloads/ostrel-desktop"), "", "the program is not installed"},
      // An unknown path is left to SetStartAtLogin, which refuses it.
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.server);
    std::string why = AutostartLeftAlone(c.program, c.server);
    if (c.want.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_TRUE(why.starts_with(c.want)) << why;
    }
  }
}

TEST(SingleInstance, SecondGuardSeesTheFirstUntilReleased) {
  TempDir tmp;
  testsupport::ScopedEnv run("XDG_RUNTIME_DIR",
                             tmp.Join("run").c_str());  // not a folder yet: data folder used
  std::string data = tmp.Join("data");
  EXPECT_EQ(InstanceLockPath(data), data + "/OstrelHollowmere.lock");
  MakeDir(tmp.Join("run"));
  ASSERT_EQ(::chmod(tmp.Join("run").c_str(), 0700), 0);  // a runtime folder is private
  EXPECT_EQ(InstanceLockPath(data), tmp.Join("run/OstrelHollowmere.lock"));

  auto first = SingleInstance(data);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());
  auto second = SingleInstance(data);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Held());
  // The holder wrote itself into the lock file; a start with another data folder reads it.
  EXPECT_EQ(second->Holder().pid, ::getpid());
  EXPECT_EQ(second->Holder().dataDir, data);
  auto elsewhere = SingleInstance(tmp.Join("other data"));
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->Held());
  EXPECT_EQ(elsewhere->Holder().dataDir, data);
  EXPECT_EQ(testsupport::ReadFile(tmp.Join("run/OstrelHollowmere.lock")),
            std::to_string(::getpid()) + "\n" + data + "\n");

  // A program started while the guard is held doesn't inherit it (close-on-exec).
  auto child = SpawnDetached({"sleep", "3"});
  ASSERT_TRUE(child) << child.error().Text();
  first->Release();
  auto third = SingleInstance(data);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Held());
  ::kill(*child, SIGKILL);
}

// The runtime folder is used only when it is the user's own and private: one that others may
// reach, or that another user owns, or a link to a private folder, is passed over for the data
// folder.
TEST(RuntimeDir, OnlyTheUsersOwnPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir tmp;
  const std::string data = tmp.Join("data");
  const std::string inData = data + "/OstrelHollowmere.lock";
  std::string mine = MakeDir(tmp.Join("mine"));
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
  std::string stranger = MakeDir(tmp.Join("stranger"));
  ASSERT_EQ(::chmod(stranger.c_str(), 0700), 0);
  // A folder of another user is made with chown (65534 is "nobody").
  ASSERT_EQ(::chown(stranger.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(mine.c_str(), tmp.Join("link").c_str()), 0);
  WriteFile(tmp.Join("file"), "x");
  ASSERT_EQ(::chmod(tmp.Join("file").c_str(), 0700), 0);
  struct Case {
    std::string dir;
    mode_t mode;  // set on the folder first (0: left as it is)
    bool used;
  } cases[] = {
      {mine, 0700, true},
      {mine + "/", 0700, true},
      {mine, 0777, false},
      {mine, 01777, false},  // as /tmp is
      {mine, 0755, false},
      {mine, 0750, false},
      {mine, 0710, false},
      {mine, 0600, false},
      {mine, 01700, true},  // only the permission bits count
      {stranger, 0, false},
      {tmp.Join("link"), 0700, false},
      {tmp.Join("file"), 0, false},
      {tmp.Join("missing"), 0, false},
      {"mine", 0700, false},  // relative: unset, as the XDG rules say
      {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + std::to_string(c.mode));
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(mine.c_str(), c.mode), 0);
    }
    testsupport::ScopedEnv run("XDG_RUNTIME_DIR", c.dir.c_str());
    EXPECT_EQ(PrivateRuntimeDir(), c.used ? c.dir : "");
    EXPECT_EQ(InstanceLockPath(data),
              c.used ? base::JoinPath(c.dir, "OstrelHollowmere.lock") : inData);
  }
  testsupport::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(PrivateRuntimeDir(), "");
  EXPECT_EQ(InstanceLockPath(data), inData);
}

// In a runtime folder every user may write (XDG_RUNTIME_DIR=/tmp), another user's process holds
// a lock file of the program's name: the player's instance takes its lock in its data folder and
// starts, instead of staying down for the other user's.
TEST(SingleInstance, AnotherUsersLockInASharedRuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir tmp;
  std::string shared = MakeDir(tmp.Join("shared"));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  testsupport::ScopedEnv run("XDG_RUNTIME_DIR", shared.c_str());
  std::string planted = WriteFile(shared + "/OstrelHollowmere.lock", "1\n/home/other/data\n");
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(planted.c_str(), O_RDONLY | O_CLOEXEC);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::string data = tmp.Join("data");
  EXPECT_EQ(InstanceLockPath(data), data + "/OstrelHollowmere.lock");
  auto g = SingleInstance(data);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_TRUE(g->Held());
  EXPECT_EQ(testsupport::ReadFile(planted), "1\n/home/other/data\n");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// What a lock file holds when its holder wrote no record (an older version, or not yet), or one
// that can't be read as one: the holder is unknown, never a wrong folder.
TEST(SingleInstance, HolderRecordsThatAreNotOne) {
  TempDir tmp;
  testsupport::ScopedEnv run("XDG_RUNTIME_DIR", tmp.Path().c_str());
  std::string lock = tmp.Join("OstrelHollowmere.lock");
  // A relative data folder is recorded as an absolute one.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  {
    auto g = SingleInstance("rel/data");
    ASSERT_TRUE(g && g->Held());
    EXPECT_EQ(testsupport::ReadFile(lock),
              std::to_string(::getpid()) + "\n" + std::string(cwd) + "/rel/data\n");
  }
  const char* texts[] = {"",        "123",      "123\n",     "123\n\n",
                         "x\n/d\n", "-5\n/d\n", "12\nrel\n", "12\n/d"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto first = SingleInstance(tmp.Join("data"));
    ASSERT_TRUE(first && first->Held());
    WriteFile(lock, text);  // the same file, rewritten in place
    auto second = SingleInstance(tmp.Join("data"));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->Held());
    EXPECT_EQ(second->Holder().pid, 0);
    EXPECT_EQ(second->Holder().dataDir, "");
  }
}

TEST(SingleInstance, AnotherProcessHoldsIt) {
  TempDir tmp;
  testsupport::ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto g = SingleInstance(tmp.Path());
    char c = (g && g->Held()) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto g = SingleInstance(tmp.Path());
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->Held());
  // The lock goes with its holder however it ends.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  auto after = SingleInstance(tmp.Path());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Held());
  ::close(ready[0]);
  ::close(ready[1]);
}

// A /proc-shaped tree: per pid an exe link, a cwd link and a maps file.
void fakeProcess(const TempDir& proc, const std::string& pid, const std::string& exe,
                 const std::string& cwd, const std::string& maps) {
  std::string dir = MakeDir(proc.Join(pid));
  if (!exe.empty()) {
    ASSERT_EQ(::symlink(exe.c_str(), (dir + "/exe").c_str()), 0);
  }
  if (!cwd.empty()) {
    ASSERT_EQ(::symlink(cwd.c_str(), (dir + "/cwd").c_str()), 0);
  }
  WriteFile(dir + "/maps", maps);
}

TEST(RunningFrom, FakeProcTable) {
  const std::string game = "/g/World of Warcraft/_razariz_";
  const std::string wineMap =
      "7f0000000000-7f0000001000 r--p 00000000 08:01 1234                       " + game +
      "/Wow.exe\n";
  struct Case {
    const char* name;
    std::string exe, cwd, maps;
    bool want;
  } cases[] = {
      {"image inside", game + "/Wow.exe", "/", "", true},
      {"image deeper", game + "/bin/x/Helper.exe", "/", "", true},
      {"image in a sibling with the same start", "/g/World of Warcraft/_razariz_x/Wow.exe", "/", "",
       false},
      {"the folder itself is no image", game, "/", "", false},
      {"current folder inside", "/usr/bin/wine64-preloader", game + "/WTF", "", true},
      {"mapped by the Wine loader", "/usr/bin/wine64-preloader", "/", wineMap, true},
      {"mapped file since deleted", "/usr/bin/x", "/",
       "7f0-7f1 r-xp 00000000 08:01 1 " + game + "/Wow.exe (deleted)\n", true},
      {"unrelated", "/usr/bin/bash", "/home/u", "00400000-0040b000 r-xp 0 08:01 2 /usr/bin/bash\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir proc;
    fakeProcess(proc, "4242", c.exe, c.cwd, c.maps);
    WriteFile(proc.Join("self"), "");  // non-numeric entries are no processes
    EXPECT_EQ(RunningFromIn(proc.Path(), game, 1), c.want);
    EXPECT_EQ(RunningFromIn(proc.Path(), game + "/", 1), c.want);  // trailing slash cleaned
    // This process itself never counts.
    EXPECT_FALSE(RunningFromIn(proc.Path(), game, 4242));
  }
  TempDir proc;
  fakeProcess(proc, "1", game + "/Wow.exe", "/", "");
  EXPECT_FALSE(RunningFromIn(proc.Path(), "", 0));
  EXPECT_FALSE(RunningFromIn(proc.Path(), "/", 0));
}

TEST(RunningFrom, RealProcessThroughALinkedPrefix) {
  TempDir tmp;
  // A Wine prefix: dosdevices/c: links to drive_c; the game folder is named through the link,
  // the kernel reports the resolved path.
  std::string drive = MakeDir(tmp.Join("prefix/drive_c/Program Files/World of Warcraft/_razariz_"));
  MakeDir(tmp.Join("prefix/dosdevices"));
  ASSERT_EQ(::symlink("../drive_c", tmp.Join("prefix/dosdevices/c:").c_str()), 0);
  std::string viaLink = tmp.Join("prefix/dosdevices/c:/Program Files/World of Warcraft/_razariz_");
  std::string sleeper = drive + "/Wow";
  ASSERT_EQ(std::system(("cp /bin/sleep '" + sleeper + "'").c_str()), 0);

  EXPECT_FALSE(RunningFrom(viaLink));
  auto pid = SpawnDetached({sleeper, "600"});  // killed below
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_TRUE(testsupport::Eventually([&] { return RunningFrom(viaLink); }));
  EXPECT_TRUE(RunningFrom(drive));
  EXPECT_FALSE(RunningFrom(drive + "x"));
  ::kill(*pid, SIGKILL);
}

// A started program gets only its standard descriptors, also those of ours that would stay open
// across an exec (libcurl's kept connections are such): the write end of a pipe it got would
// keep the pipe from ending when we close ours.
TEST(SpawnDetached, ChildGetsOnlyTheStandardDescriptors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);                     // no close-on-exec
  auto pid = SpawnDetached({"sleep", "600"});  // killed below
  ASSERT_TRUE(pid) << pid.error().Text();
  ::close(p[1]);
  pollfd r{p[0], POLLIN, 0};
  int ready = ::poll(&r, 1, 10000);
  ::kill(*pid, SIGKILL);
  ASSERT_EQ(ready, 1) << "the child holds the pipe's write end";
  char c;
  EXPECT_EQ(::read(p[0], &c, 1), 0);
  ::close(p[0]);
}

// A fake xdg-open first in PATH that writes its arguments, one per line, into a file.
class FakeXdgOpen {
 public:
  FakeXdgOpen()
      : out_(tmp_.Join("args.txt")),
        path_("PATH", (tmp_.Path() + ":" +
                       std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"))
                          .c_str()) {
    std::string script =
        WriteFile(tmp_.Join("xdg-open"),
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out_ +
                      ".part'\n"
                      "mv '" +
                      out_ + ".part' '" + out_ + "'\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string Args() { return waitForFile(out_); }
  bool Ran() const { return testsupport::Exists(out_); }

 private:
  TempDir tmp_;
  std::string out_;
  testsupport::ScopedEnv path_;
};

TEST(OpenBrowser, OnlyHttpAndHttpsGoToXdgOpen) {
  FakeXdgOpen fake;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://h/x", "-h", "http://",
                          "https:///x", "http://h/a b", "http://h/\n", "xdg-open", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(OpenBrowser(bad));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fake.Ran());
  ASSERT_TRUE(OpenBrowser("HTTPS://example.test/app-login?id=1&x=$(reboot)"));
  EXPECT_EQ(fake.Args(), "HTTPS://example.test/app-login?id=1&x=$(reboot)\n");
}

// The page's address with its token never goes on a command line: xdg-open gets the path of a
// 0600 file that leads to the address.
TEST(OpenLocalPage, HandsXdgOpenAFileThatLeadsToTheAddress) {
  FakeXdgOpen fake;
  TempDir data;
  const std::string url = "http://127.0.0.1:4711/?t=SeCrEt-token_0123456789abcdefgh&x=1";
  ASSERT_TRUE(OpenLocalPage(data.Path(), url));
  const std::string file = data.Join("page.html");
  EXPECT_EQ(fake.Args(), file + "\n");
  EXPECT_EQ(fake.Args().find("SeCrEt"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string page = testsupport::ReadFile(file);
  EXPECT_EQ(page, LocalPageRedirect(url));
  const std::string attr = "http://127.0.0.1:4711/?t=SeCrEt-token_0123456789abcdefgh&amp;x=1";
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0; url=" + attr + "\">"),
            std::string::npos);
  EXPECT_NE(page.find("location.replace(\"" + url + "\")"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"" + attr + "\">"), std::string::npos);

  // An older file, even one others could read, is replaced by a 0600 one.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(OpenLocalPage(data.Path(), url));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(OpenLocalPage, RefusesWhatCouldBreakOutOfThePage) {
  FakeXdgOpen fake;
  TempDir data;
  for (const char* bad :
       {"file:///etc/passwd", "javascript:alert(1)", "http://h/a b", "http://h/\"onload=\"x",
        "http://h/');x('", "http://h/<script>", "http://h/\\", "http://h/`", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(OpenLocalPage(data.Path(), bad));
  }
  EXPECT_FALSE(OpenLocalPage("", "http://127.0.0.1:1/?t=x"));
  // Refused before anything is started.
  EXPECT_FALSE(fake.Ran());
  EXPECT_FALSE(testsupport::Exists(data.Join("page.html")));
}

TEST(RunInstaller, HandsTheFileToXdgOpen) {
  FakeXdgOpen fake;
  ASSERT_TRUE(RunInstaller("/data/updates/ostrel setup 0.2.62.deb"));
  EXPECT_EQ(fake.Args(), "/data/updates/ostrel setup 0.2.62.deb\n");
  EXPECT_FALSE(RunInstaller(""));
  EXPECT_FALSE(InnoInstall("/opt/ostrel/ostrel-desktop"));
}

// Whether the installer counts as started depends on how xdg-open fares in the first moments:
// missing from PATH or failing at once (status 3 or 4: no program opens such a file) is an error;
// ending with 0, or still running when the watch ends (it runs the opener in its foreground), is
// started. The watch never waits for xdg-open itself.
TEST(RunInstaller, StartedUnlessXdgOpenFailsAtOnce) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* script;  // the stand-in's body; null: no xdg-open on PATH
    bool started;
    const char* error;  // part of the error text
  } cases[] = {
      {"opened", "exit 0", true, ""},
      {"no program for the file", "exit 3", false, ": exit status 3"},
      {"action failed", "exit 4", false,
       "xdg-open \"/data/updates/OstrelHollowmere-1.0.msi\": exit status 4"},
      {"killed", "kill -9 $$", false, ": ended by signal 9"},
      {"still running when the watch ends", "exec /bin/sleep 60", true, ""},
      {"not on PATH", nullptr, false, "starting xdg-open: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.script) {
      std::string script =
          WriteFile(tmp.Join("xdg-open"), std::string("#!/bin/sh\n") + c.script + "\n");
      ::chmod(script.c_str(), 0755);
    }
    testsupport::ScopedEnv path("PATH", tmp.Path().c_str());
    auto began = std::chrono::steady_clock::now();
    // A watch long enough for a loaded machine to start and end the stand-in within it.
    auto r = RunInstaller("/data/updates/OstrelHollowmere-1.0.msi", 5s);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(bool(r), c.started) << (r ? "" : r.error().Text());
    if (!r) {
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
    EXPECT_LT(took, 30s);  // the watch's bound, never xdg-open's own minute
  }
}

TEST(RunInstaller, NameLikeAnOption) {
  FakeXdgOpen fake;
  ASSERT_TRUE(RunInstaller("--help.msi"));
  EXPECT_EQ(fake.Args(), "./--help.msi\n");
}

TEST(WindowsInstaller, CommandTable) {
  struct Case {
    const char* path;
    Command want;
  } cases[] = {
      {"D:\\x\\update.MSI",
       {"C:\\Windows\\system32\\msiexec.exe",
        {"/i", "D:\\x\\update.MSI", "/qn", "/norestart", "/l*v", "D:\\x\\update.log"}}},
      {"D:\\x\\setup.exe",
       {"D:\\x\\setup.exe", {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}}},
      {"D:\\x.y\\setup", {"D:\\x.y\\setup", {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}}},
      {"D:/x.y/a.b.msi",
       {"C:\\Windows\\system32\\msiexec.exe",
        {"/i", "D:/x.y/a.b.msi", "/qn", "/norestart", "/l*v", "D:/x.y/a.b.log"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WindowsInstallerCommand(c.path, "C:\\Windows\\system32"), c.want);
    EXPECT_EQ(WindowsInstallerCommand(c.path, "C:\\Windows\\system32\\"), c.want);
  }
  EXPECT_EQ(WindowsExtension("D:\\x.y\\setup"), "");
  EXPECT_EQ(WindowsExtension("a.tar.gz"), ".gz");
}

TEST(WindowsInstaller, ArgumentQuoting) {
  // What CommandLineToArgvW reads back as the original argument.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"with blank", "\"with blank\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"a\\b", "a\\b"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\\"quote", "back\\\\\\\"quote"},
      {"/l*v", "/l*v"},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsQuoteArg(c.in), c.out) << c.in;
  EXPECT_EQ(WindowsCommandLine(
                WindowsInstallerCommand("C:\\Users\\A B\\update.msi", "C:\\Windows\\System32")),
            "C:\\Windows\\System32\\msiexec.exe /i \"C:\\Users\\A B\\update.msi\" /qn /norestart "
            "/l*v \"C:\\Users\\A B\\update.log\"");
}

TEST(Wording, LinuxWords) {
  EXPECT_EQ(LocalWording("Start with Windows"), "Start at login");
  EXPECT_EQ(LocalWording("quit the app from the tray and start it again from the Start menu"),
            "quit the app from the tray and start it again from your applications menu");
  EXPECT_EQ(LocalWording(" Quit and start the app again from the Start menu for this to take "
                         "effect."),
            " Quit and start the app again from your applications menu for this to take effect.");
  EXPECT_EQ(LocalWording("Saved."), "Saved.");
}

TEST(ExecutablePath, IsThisTestBinary) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->ends_with("/ostrel_platform_test")) << *p;
}

}  // namespace
}  // namespace ostrel::platform
