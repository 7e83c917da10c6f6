#include "internal/platform/gamedirs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/testsupport/testsupport.h"

namespace ostrel::platform {
namespace {

using testsupport::MakeDir;
using testsupport::TempDir;

// A prefix as Wine makes it: drive_c plus dosdevices/c: pointing at it, and more drives as
// asked.
std::string makePrefix(const std::string& dir, std::initializer_list<const char*> drives = {}) {
  MakeDir(dir + "/drive_c");
  MakeDir(dir + "/dosdevices");
  EXPECT_EQ(::symlink("../drive_c", (dir + "/dosdevices/c:").c_str()), 0);
  for (const char* d : drives) MakeDir(dir + "/dosdevices/" + d);
  return dir;
}

TEST(GameDirs, WindowsDrivePaths) {
  struct Case {
    const char* text;
    bool drive;
  } cases[] = {
      {"C:", true},       {"c:\\Games", true}, {"D:/World of Warcraft", true},
      {"C:Games", false}, {"1:\\x", false},    {"/home/u", false},
      {"", false},        {"C", false},        {"\\\\server\\share", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWindowsDrivePath(c.text), c.drive) << c.text;
}

TEST(GameDirs, PrefixesInOrder) {
  TempDir tmp("home dir");
  std::string home = tmp.Path();
  makePrefix(home + "/.wine");
  makePrefix(home + "/Games/wow b");
  makePrefix(home + "/Games/Alpha");
  MakeDir(home + "/Games/not-a-prefix");
  std::string own = makePrefix(tmp.Join("own"));

  EXPECT_EQ(WinePrefixes({.winePrefix = own, .home = home}),
            (std::vector<std::string>{own, home + "/.wine", home + "/Games/Alpha",
                                      home + "/Games/wow b"}));
  // A relative WINEPREFIX is ignored, and the same prefix is listed once.
  EXPECT_EQ(WinePrefixes({.winePrefix = "rel/pfx", .home = home}).front(), home + "/.wine");
  EXPECT_EQ(WinePrefixes({.winePrefix = home + "/.wine/", .home = home}).size(), 3u);
  EXPECT_TRUE(WinePrefixes({.winePrefix = "", .home = ""}).empty());
}

// After the prefixes of Wine itself: Steam's Proton prefixes under each Steam folder (a link to
// another Steam folder counted once), then Bottles' bottles.
TEST(GameDirs, ProtonAndBottlesPrefixesAfterWinesOwn) {
  TempDir tmp;
  std::string home = tmp.Path();
  makePrefix(home + "/.wine");
  makePrefix(home + "/Games/wow");
  std::string steam = home + "/.local/share/Steam/steamapps/compatdata";
  makePrefix(steam + "/2000/pfx");
  makePrefix(steam + "/1000/pfx");
  MakeDir(steam + "/3000");  // a game's folder without a prefix yet
  MakeDir(home + "/.steam");
  ASSERT_EQ(::symlink((home + "/.local/share/Steam").c_str(), (home + "/.steam/steam").c_str()), 0);
  std::string flatpak =
      home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata";
  makePrefix(flatpak + "/4000/pfx");
  std::string bottles = home + "/.local/share/bottles/bottles";
  makePrefix(bottles + "/WoW");
  makePrefix(bottles + "/Battle net");
  MakeDir(bottles + "/empty");

  std::string viaLink = home + "/.steam/steam/steamapps/compatdata";
  EXPECT_EQ(WinePrefixes({.winePrefix = "", .home = home}),
            (std::vector<std::string>{home + "/.wine", home + "/Games/wow", viaLink + "/1000/pfx",
                                      viaLink + "/2000/pfx", flatpak + "/4000/pfx",
                                      bottles + "/Battle net", bottles + "/WoW"}));
}

TEST(GameDirs, MapsDrivesIntoPrefixes) {
  TempDir tmp;
  std::string a = makePrefix(tmp.Join("a"), {"d:"});
  std::string b = makePrefix(tmp.Join("b"));
  std::vector<std::string> prefixes = {a, b};

  EXPECT_EQ(WinePaths("C:\\Program Files (x86)\\World of Warcraft\\_razariz_", prefixes),
            (std::vector<std::string>{
                a + "/dosdevices/c:/Program Files (x86)/World of Warcraft/_razariz_",
                b + "/dosdevices/c:/Program Files (x86)/World of Warcraft/_razariz_"}));
  // Only prefixes that have the drive; ".." never climbs above the drive.
  EXPECT_EQ(WinePaths("d:/Games\\..\\..\\x//y", prefixes),
            (std::vector<std::string>{a + "/dosdevices/d:/x/y"}));
  EXPECT_EQ(WinePaths("C:", {b}), (std::vector<std::string>{b + "/dosdevices/c:"}));
  EXPECT_TRUE(WinePaths("/not/windows", prefixes).empty());

  // Native candidates first, then prefix by prefix the Windows ones in their order.
  std::vector<std::string> got =
      HostGameDirs({"C:\\One", "/native", "D:\\Two", "C:\\Three"}, prefixes);
  EXPECT_EQ(got, (std::vector<std::string>{"/native", a + "/dosdevices/c:/One",
                                           a + "/dosdevices/d:/Two", a + "/dosdevices/c:/Three",
                                           b + "/dosdevices/c:/One", b + "/dosdevices/c:/Three"}));
}

// The example shown for a Windows game folder names it in the default Wine prefix, where the
// search finds it: the example, with "~" as the home folder, is the folder the mapped path of
// the Windows place reaches.
TEST(GameDirs, LocalExampleIsWhereTheSearchLooks) {
  struct Case {
    const char* windows;
    const char* want;
  } cases[] = {
      {"C:\\Program Files (x86)\\World of Warcraft\\_razariz_",
       "~/.wine/drive_c/Program Files (x86)/World of Warcraft/_razariz_"},
      {"c:/Games/World of Warcraft/_classic_beta_",
       "~/.wine/drive_c/Games/World of Warcraft/_classic_beta_"},
      {"D:\\World of Warcraft\\_razariz_", "~/.wine/dosdevices/d:/World of Warcraft/_razariz_"},
      {"C:", "~/.wine/drive_c"},
      {"C:\\", "~/.wine/drive_c"},
      {"/home/u/Games/wow", "/home/u/Games/wow"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalGameDirExample(c.windows), c.want) << c.windows;

  TempDir tmp("home dir");
  std::string home = tmp.Path();
  makePrefix(home + "/.wine", {"d:"});
  for (const char* windows : {"C:\\Program Files (x86)\\World of Warcraft\\_razariz_",
                              "D:\\World of Warcraft\\_razariz_"}) {
    SCOPED_TRACE(windows);
    std::string example = LocalGameDirExample(windows);
    ASSERT_TRUE(example.starts_with("~/")) << example;
    std::string fromExample = home + example.substr(1);
    MakeDir(fromExample);
    auto mapped = WinePaths(windows, WinePrefixes({.winePrefix = "", .home = home}));
    ASSERT_EQ(mapped.size(), 1u);
    char a[PATH_MAX], b[PATH_MAX];
    ASSERT_NE(::realpath(mapped[0].c_str(), a), nullptr) << mapped[0];
    ASSERT_NE(::realpath(fromExample.c_str(), b), nullptr) << fromExample;
    EXPECT_EQ(std::string(a), std::string(b));
  }
}

}  // namespace
}  // namespace ostrel::platform
