// Installing and uninstalling as a user does, in a home folder of the test's own: `cmake
// --install` (the step scripts/install ends with) into a PREFIX, the installed program run in
// tray mode against the devserver with the default data folder (it writes its start-at-login
// entry, the sealing key and the instance lock), then scripts/uninstall PREFIX: refused while the
// program runs, then it removes everything of the program outside the data folder but the
// sealing key the data folder needs, and once the data folder is gone the key too. And the menu
// entry the install step writes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/file.h"
#include "internal/platform/services.h"
#include "internal/settings/settings.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
using namespace proctest;
using testsupport::Eventually;

// Every file and link below a folder (folders themselves left out), sorted.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory() || it->is_symlink()) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The Exec line of a desktop entry, or empty.
std::string execLine(const std::string& entry) {
  size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

// The program a desktop entry starts, read back as a desktop does, by GLib: the key file's
// string value, the Exec line's arguments as the shell's rules split them, then the field code
// "%%" as "%". Empty when it isn't one argument.
std::string startedProgram(const std::string& entry) {
  std::string out;
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr)) {
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1) {
        out = argv[0];
        for (size_t at = 0; (at = out.find("%%", at)) != std::string::npos; ++at) out.erase(at, 1);
      }
      g_strfreev(argv);
      g_free(exec);
    }
  }
  g_key_file_free(kf);
  return out;
}

// The menu entry that `cmake --install` (scripts/install) puts in place names the installed
// program by its full path, quoted by the desktop-entry rules, so a desktop whose PATH lacks the
// prefix's bin folder still starts it: the same Exec line as the start-at-login entry's for that
// program, and GLib reads that program back from it.
TEST(Install, MenuEntryNamesTheProgramByItsFullPath) {
  testsupport::TempDir tmp;
  const std::string prefix = tmp.Join("pre fix $HOME `x` \"q\" 100%");
  std::string buildDir = base::DirName(base::DirName(programPath()));
  Ran installed =
      proctest::run(std::string("cmake"), {"--install", buildDir, "--prefix", prefix}, {});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string program = prefix + "/bin/ostrel-desktop";
  ASSERT_TRUE(testsupport::Exists(program));
  const std::string entryPath = prefix + "/share/applications/ostrel-desktop.desktop";
  std::string entry = testsupport::ReadFile(entryPath);
  EXPECT_EQ(testsupport::FileMode(entryPath), 0644);
  auto autostart = platform::AutostartEntry(program);
  ASSERT_TRUE(autostart) << autostart.error().Text();
  EXPECT_EQ(entry,
            "[Desktop Entry]\nType=Application\nName=Ostrel: Hollowmere\nComment=Uploads your "
            "Ostrel records and coaches your duels\n" +
                execLine(*autostart) + "\nTerminal=false\nCategories=Game;Utility;\n");
  EXPECT_EQ(startedProgram(entry), program) << entry;
}

// The install step's quoting on its own, for paths CMake can't install into (a backslash) and
// with a prefix given as a relative path: the entry step run as a script.
TEST(Install, MenuEntryQuotingMatchesTheStartAtLoginEntry) {
  testsupport::TempDir tmp;
  struct Case {
    std::string prefix, bindir, program;
  } cases[] = {
      {"/usr/local", "bin", "/usr/local/bin/ostrel-desktop"},
      {"/opt/a\\b \"c\" $d `e` 50%", "bin", "/opt/a\\b \"c\" $d `e` 50%/bin/ostrel-desktop"},
      {"/opt/x", "/usr/games", "/usr/games/ostrel-desktop"},
      {"/opt/x/", "./bin/", "/opt/x/bin/ostrel-desktop"},
      {"rel/p", "bin", "CWD/rel/p/bin/ostrel-desktop"},
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // A folder of its own each time: the install step takes a file of the same second for the
    // same file.
    std::string dest = testsupport::MakeDir(tmp.Join("applications" + std::to_string(n++)));
    std::string program = c.program;
    if (program.starts_with("CWD/")) program = std::string(cwd) + program.substr(3);
    std::string staged = tmp.Join("ostrel-desktop.desktop");
    Ran r = proctest::run(
        std::string("cmake"),
        {"-DCMAKE_INSTALL_PREFIX=" + c.prefix, "-DOSTREL_ENTRY_BINDIR=" + c.bindir,
         "-DOSTREL_ENTRY_DEST=" + dest,
         "-DOSTREL_ENTRY_TEMPLATE=../../packaging/ostrel-desktop.desktop.in",
         "-DOSTREL_ENTRY_STAGED=" + staged, "-P", "../../packaging/desktop-entry.cmake"},
        {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string entry = testsupport::ReadFile(dest + "/ostrel-desktop.desktop");
    auto autostart = platform::AutostartEntry(program);
    ASSERT_TRUE(autostart) << autostart.error().Text();
    EXPECT_EQ(execLine(entry), execLine(*autostart));
    EXPECT_EQ(startedProgram(entry), program) << entry;
  }
  // A path with a control character would start something else: refused.
  std::string dest = testsupport::MakeDir(tmp.Join("applications"));
  Ran r = proctest::run(std::string("cmake"),
                        {"-DCMAKE_INSTALL_PREFIX=/opt/a\nb", "-DOSTREL_ENTRY_BINDIR=bin",
                         "-DOSTREL_ENTRY_DEST=" + dest,
                         "-DOSTREL_ENTRY_TEMPLATE=../../packaging/ostrel-desktop.desktop.in",
                         "-DOSTREL_ENTRY_STAGED=" + tmp.Join("ostrel-desktop.desktop"), "-P",
                         "../../packaging/desktop-entry.cmake"},
                        {});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(hasLine(r.err, "the program's path holds a control character")) << r.err;
}

TEST(Uninstall, RemovesWhatTheProgramLeftOutsideItsDataFolder) {
  World w(1, 5);
  const std::string home = w.join("home"), run = w.join("run"), prefix = w.join("prefix");
  ASSERT_TRUE(base::MakeDirs(run, 0700));
  ASSERT_TRUE(base::MakeDirs(home, 0700));
  FakeOpener opener(w.join("fakebin"));
  const std::vector<std::string> env = {"HOME=" + home,
                                        "XDG_CONFIG_HOME",
                                        "XDG_DATA_HOME",
                                        "XDG_CACHE_HOME",
                                        "XDG_RUNTIME_DIR=" + run,
                                        opener.PathEnv(),
                                        "DISPLAY",
                                        "WAYLAND_DISPLAY",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + w.join("no-bus")};
  const std::string data = home + "/.local/share/OstrelHollowmere";
  const std::string seal = home + "/.config/OstrelHollowmere";
  const std::string entry = home + "/.config/autostart/OstrelHollowmere.desktop";
  const std::string uninstall = "../../scripts/uninstall";

  // The install step of scripts/install, from this build.
  std::string buildDir = base::DirName(base::DirName(programPath()));
  Ran installed =
      proctest::run(std::string("cmake"), {"--install", buildDir, "--prefix", prefix}, env);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string program = prefix + "/bin/ostrel-desktop";
  ASSERT_TRUE(testsupport::Exists(program));
  const std::string module = prefix + "/lib/ostrel-desktop";
  ASSERT_TRUE(testsupport::Exists(module + "/libostrel-tray-gtk.so"));
  ASSERT_TRUE(testsupport::Exists(prefix + "/share/applications/ostrel-desktop.desktop"));

  // The installed program, its server saved in its settings, the default data folder.
  settings::Settings s = settings::Defaults();
  s.Server = w.server().URL();
  ASSERT_TRUE(base::MakeDirs(data, 0700));
  ASSERT_TRUE(settings::Save(data, s));
  std::vector<std::string> flags = w.flags();
  flags.erase(flags.begin(), flags.begin() + 2);      // no -server
  flags.erase(flags.begin() + 2, flags.begin() + 4);  // no -data
  Proc tray(program, flags, env);
  ASSERT_TRUE(Eventually([&] { return w.server().Counts().records == 5 || tray.exited(0s); }, 90s))
      << tray.err() << base::ReadFile(data + "/app.log", 1 << 20).value_or("");
  ASSERT_TRUE(testsupport::Exists(entry));
  EXPECT_NE(testsupport::ReadFile(entry).find("Exec=\"" + program + "\"\n"), std::string::npos);
  ASSERT_TRUE(testsupport::Exists(seal + "/seal.key"));
  ASSERT_TRUE(testsupport::Exists(run + "/OstrelHollowmere.lock"));
  // The tray icon's files, as a run on a display leaves them.
  testsupport::WriteFile(run + "/OstrelHollowmere-icons/ostrel-hollowmere.png", "png");
  testsupport::WriteFile(home + "/.cache/OstrelHollowmere-icons/ostrel-hollowmere.png", "png");

  // While it runs, nothing is taken away.
  Ran refused = proctest::run(uninstall, {prefix}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(hasLine(refused.err, "ostrel-desktop is running (process " +
                                       std::to_string(tray.pid()) + "): quit it first"))
      << refused.err;
  EXPECT_TRUE(testsupport::Exists(program));
  EXPECT_TRUE(testsupport::Exists(entry));

  tray.kill(SIGTERM);
  ASSERT_EQ(tray.wait(), 0) << tray.err();

  Ran first = proctest::run(uninstall, {prefix}, env);
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string& out = first.out;
  for (const std::string& gone :
       {program, module, prefix + "/share/applications/ostrel-desktop.desktop", entry,
        run + "/OstrelHollowmere-icons", home + "/.cache/OstrelHollowmere-icons",
        run + "/OstrelHollowmere.lock"}) {
    EXPECT_TRUE(hasLine(out, "removed " + gone + "\n")) << out;
    EXPECT_FALSE(testsupport::Exists(gone)) << gone;
  }
  EXPECT_TRUE(
      hasLine(out, "kept " + seal + ": the sealing key that the key files in " + data + " need\n"))
      << out;
  EXPECT_TRUE(hasLine(out, "  rm -rf '" + data + "' '" + seal + "'\n")) << out;
  std::string addons = w.game() + "/Interface/AddOns";
  EXPECT_TRUE(
      hasLine(out, "  rm -rf '" + addons + "/!!OstrelLink' '" + addons + "/!!OstrelRestore'\n"))
      << out;
  // Outside the data folder only the sealing key is left, in the home folder, the runtime
  // folder and the prefix alike.
  std::vector<std::string> left = filesUnder(home);
  for (const std::string& f : filesUnder(run)) left.push_back(f);
  for (const std::string& f : filesUnder(prefix)) left.push_back(f);
  std::erase_if(left, [&](const std::string& f) {
    return f.starts_with(data + "/") || f.starts_with(seal + "/");
  });
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_TRUE(testsupport::Exists(seal + "/seal.key"));

  // The data folder removed as it says: the sealing key goes too, and nothing is left.
  std::filesystem::remove_all(data);
  Ran second = proctest::run(uninstall, {prefix}, env);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.substr(0, second.out.find("\n\n")), "removed " + seal) << second.out;
  EXPECT_TRUE(filesUnder(home).empty()) << testing::PrintToString(filesUnder(home));
  // A third run finds nothing.
  Ran third = proctest::run(uninstall, {prefix}, env);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(hasLine(third.out,
                      "found nothing of ostrel-desktop to remove outside its data "
                      "folder\n"))
      << third.out;
}

}  // namespace
}  // namespace ostrel::cmd
