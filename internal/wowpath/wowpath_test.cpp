/*
 * Checks how the game's folders, saved files and characters are found on disk, from wildcard
 * matching at the bottom to the search through Wine prefixes at the top. The tests that need files
 * build a small tree under a TempDir, mostly through GameFolder and Client, and compare the
 * returned paths as whole strings, so order and spelling count as much as presence. Several temp
 * folders carry spaces or wildcard bytes in their names, to show that a real path is not read as a
 * pattern. Process-wide state is touched in two places, the current folder and HOME.
 */
#include "internal/wowpath/wowpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "internal/testsupport/testsupport.h"

namespace ostrel::wowpath {
namespace {

using testsupport::At;
using testsupport::Client;
using testsupport::GameFolder;
using testsupport::MakeDir;
using testsupport::SetModTime;
using testsupport::TempDir;
using testsupport::WriteFile;

// escapeGlob puts each of [, * and ? into a class of its own and leaves a lone ] as it is, so the
// escaped text matches only itself. The answer of match has three outcomes: a match, no match, and
// a malformed pattern that yields no value at all.
TEST(WowGlob, EscapeAndMatch) {
  EXPECT_EQ(escapeGlob("a[b]*c?"), "a[[]b][*]c[?]");
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*", "", true},
      {"*", ".hidden", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "axxbc", false},
      {"a?c", "abc", true},
      {"a?c",
       "a\xc3\xa9"
       "c",
       true},  // ? takes one code point
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"World of Warcraft*.app", "World of Warcraft Classic.app", true},
      {"World of Warcraft*.app", "World of Warcraft.app.txt", false},
      {"[[]x]", "[x]", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"a\\b", "a\\b", true},  // no escape character
      {"SavedVariables", "savedvariables", false},
  };
  for (const Case& c : cases) {
    // The outer check asks whether the pattern was well formed, and only then may *got be read for
    // the match itself. Testing got alone would count every valid pattern as a match.
    auto got = match(c.pattern, c.name);
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " vs " << c.name;
  }
  // Classes left open, an empty class and ranges lacking one end are malformed. glob must refuse
  // them just as match does, so a bad pattern can't pass for one that found nothing.
  for (const char* bad : {"[", "a[b", "[]", "[-a]", "[a-]", "[^"}) {
    EXPECT_FALSE(match(bad, "a")) << bad;
    EXPECT_FALSE(glob(std::string("/tmp/") + bad)) << bad;
  }
}

TEST(WowGlob, PathsAndLevels) {
  // The folder's own name holds a class and both wildcards. Unescaped, [ir] would stand for one
  // letter and the pattern would miss the very folder it was built from.
  TempDir tmp("we[ir]d *?");
  WriteFile(tmp.Join("b/x.lua"), "");
  WriteFile(tmp.Join("a/x.lua"), "");
  WriteFile(tmp.Join("a/y.txt"), "");
  WriteFile(tmp.Join("c"), "");  // a file where a folder is expected gives nothing
  // Only the part after the escaped folder is a live pattern: its * takes one path level, so a and
  // b are tried, and c drops out since nothing can lie below a file.
  auto got = glob(escapeGlob(tmp.Path()) + "/*/x.lua");
  ASSERT_TRUE(got);
  // b was written before a, yet a comes first: the result is sorted and doesn't follow the order
  // of creation.
  EXPECT_EQ(*got, (std::vector<std::string>{tmp.Join("a/x.lua"), tmp.Join("b/x.lua")}));
  auto one = glob(escapeGlob(tmp.Join("a/y.txt")));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{tmp.Join("a/y.txt")});
  // A path without any wildcard is looked up as it is.
  TempDir plainDir;
  WriteFile(plainDir.Join("f"), "");
  auto plain = glob(plainDir.Join("f"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::vector<std::string>{plainDir.Join("f")});
  // A missing folder is an empty result, not an error, so callers can tell "nothing there" from a
  // bad pattern.
  auto none = glob(escapeGlob(tmp.Path()) + "/missing/*");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Cleaning works on the text alone. In "/a/../../b/./c//" the first .. cancels a, the second has
// nothing above the root and is dropped, and the dot and doubled slash vanish, leaving "/b/c". A
// relative path can't drop a surplus .. that way: in "a/b/../../.." two cancel a and b and the
// third stays.
TEST(WowPaths, CleanDirBase) {
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("/a/../../b/./c//"), "/b/c");
  EXPECT_EQ(cleanPath("../a/.."), "..");
  EXPECT_EQ(cleanPath("a/b/../../.."), "..");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("/"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
}

TEST(WowGameDir, DefaultGameDirs) {
  const auto& dirs = DefaultGameDirs();
  // The order of this list decides which place FindGameDir takes, so the ends and the first steps
  // are pinned: _razariz_ before _classic_beta_ in one folder, then the next parent folder. The
  // size is asserted first because the lines below index into the list.
  ASSERT_EQ(dirs.size(), 192u);
  EXPECT_EQ(dirs.front(), "C:\\Program Files (x86)\\World of Warcraft\\_razariz_");
  EXPECT_EQ(dirs[1], "C:\\Program Files (x86)\\World of Warcraft\\_classic_beta_");
  EXPECT_EQ(dirs[2], "C:\\Program Files\\World of Warcraft\\_razariz_");
  EXPECT_EQ(dirs.back(), "Z:\\Games\\World of Warcraft\\_classic_beta_");
}

// One program file of the game, or its .app folder, is enough by itself, while of the folders
// Interface, Data and WTF a single one is not. The kind of entry matters too: a folder called
// Wow.exe or a file called WTF doesn't count.
TEST(WowGameDir, IsGameDir) {
  TempDir tmp("[odd] *dir?");
  struct Case {
    const char* name;
    std::vector<const char*> dirs, files;
    bool want;
  } cases[] = {
      {"interface+exe", {"Interface"}, {"Wow.exe"}, true},
      {"interface+exe-folder", {"Interface", "Wow.exe"}, {}, false},
      {"data+wtf", {"Data", "WTF"}, {}, true},
      {"only-data", {"Data"}, {}, false},
      {"classic-exe", {}, {"WowClassic.exe"}, true},
      {"beta-exe", {}, {"WowB.exe"}, true},
      {"app", {"World of Warcraft Classic.app"}, {}, true},
      {"app-wrong-case", {"world of warcraft.app"}, {}, false},
      {"wtf-file", {"Interface"}, {"WTF"}, false},
      {"empty", {}, {}, false},
  };
  for (const Case& c : cases) {
    // Every case gets a folder of its own, named after the case, so entries of one can't help
    // another to pass.
    std::string dir = MakeDir(tmp.Join(c.name));
    for (const char* d : c.dirs) MakeDir(dir + "/" + d);
    for (const char* f : c.files) WriteFile(dir + "/" + f, "x");
    EXPECT_EQ(IsGameDir(dir), c.want) << c.name;
  }
  EXPECT_FALSE(IsGameDir(""));
  EXPECT_FALSE(IsGameDir(tmp.Join("missing")));
  // Reads the folder that the "data+wtf" case left behind: its two folders give a count of 2, the
  // number BestFlavor compares when nothing weightier differs.
  EXPECT_EQ(played(tmp.Join("data+wtf")), 2);
}

// The same two clients are changed step by step, and each expectation rests on the state left by
// the steps before it, so the blocks can't be reordered. The ranking they show is saved data, then
// folder count, then the time of Config.wtf, then _razariz_ first.
TEST(WowGameDir, BestFlavor) {
  TempDir tmp;
  GameFolder wow(tmp.Join("World of Warcraft"));
  Client razariz = wow.AddClient("_razariz_", {"Interface", "WTF"});
  Client beta = wow.AddClient("_classic_beta_", {"Interface", "WTF", "Data"});
  // Three folders against two: Data tips it towards the beta client.
  EXPECT_EQ(BestFlavor(wow.Root()), beta.Dir());
  EXPECT_EQ(Resolve(wow.Root()), beta.Dir());

  // The addon's saved data outweighs the folder count.
  razariz.SavedFile("ACC", "OstrelDB = {}\n");
  EXPECT_EQ(BestFlavor(wow.Root()), razariz.Dir());

  // Equal scores: the newer Config.wtf wins; equal times keep _razariz_.
  beta.SavedFile("ACC", "OstrelDB = {}\n");
  // Gives _razariz_ its third folder. With saved data on both sides the scores are now equal, and
  // a single second between the Config.wtf times decides.
  MakeDir(razariz.Path("Data"));
  SetModTime(razariz.ConfigWtf(), At(1700000000));
  SetModTime(beta.ConfigWtf(), At(1700000001));
  EXPECT_EQ(BestFlavor(wow.Root()), beta.Dir());
  SetModTime(beta.Path("WTF/Config.wtf"), At(1700000000));
  EXPECT_EQ(BestFlavor(wow.Root()), razariz.Dir());
  // Without any Config.wtf both have the zero time: _razariz_ stays.
  ::unlink(razariz.Path("WTF/Config.wtf").c_str());
  ::unlink(beta.Path("WTF/Config.wtf").c_str());
  EXPECT_EQ(BestFlavor(wow.Root()), razariz.Dir());

  // An empty string is the answer for "no client here"; there is no separate error.
  EXPECT_EQ(BestFlavor(tmp.Join("nothing")), "");
}

// Any place inside a client leads back to the client's folder, and the root above it leads down to
// the best client. Text is tidied before it is looked up: surrounding blanks go first, then one
// pair of quotes.
TEST(WowGameDir, Resolve) {
  TempDir tmp("my games");
  GameFolder wow(tmp.Join("World of Warcraft"));
  Client c = wow.AddClient("_razariz_", {"Interface", "WTF"});
  std::string addons = MakeDir(c.Path("Interface/AddOns"));
  std::string exe = c.Exe();
  // The climb has a limit. From a/b/c/d the client's folder is the fourth parent and is still
  // found; from a/b/c/d/e it is the fifth and the answer is empty.
  std::string deep4 = MakeDir(c.Path("a/b/c/d"));
  std::string deep5 = MakeDir(c.Path("a/b/c/d/e"));

  struct Case {
    std::string text, want;
  } cases[] = {
      {"  \"" + addons + "\"  ", c.Dir()},
      {"\t'" + addons + "/'\n", c.Dir()},
      {"\xc2\xa0" + c.Dir() + "\xc2\xa0", c.Dir()},  // no-break spaces around a paste
      {c.Dir(), c.Dir()},
      {wow.Root(), c.Dir()},
      {exe, c.Dir()},
      {deep4, c.Dir()},
      {deep5, ""},
      {c.Dir() + "/Interface/../Interface/AddOns/./", c.Dir()},
      {"", ""},
      {" \"\" ", ""},
      {tmp.Join("missing/place"), ""},
  };
  // The empty second argument leaves out Wine prefixes, so only the tree built here can answer.
  for (const Case& k : cases) EXPECT_EQ(Resolve(k.text, {}), k.want) << k.text;

  // A relative path is taken against the current folder.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(wow.Root().c_str()), 0);
  // The result is kept in rel and compared only after the old folder is restored, because the
  // current folder belongs to the whole process and the tests that follow would inherit it.
  std::string rel = Resolve("_razariz_/Interface", {});
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(rel, c.Dir());
}

TEST(WowGameDir, ResolveAndFindInWinePrefixes) {
  TempDir tmp;
  std::string prefix = tmp.Join("pfx");
  MakeDir(prefix + "/dosdevices");
  MakeDir(prefix + "/drive_c");
  // A relative link target is read from the folder that holds the link, so ../drive_c from
  // dosdevices is the prefix's own drive_c.
  ASSERT_EQ(::symlink("../drive_c", (prefix + "/dosdevices/c:").c_str()), 0);
  GameFolder wow(prefix + "/drive_c/Program Files (x86)/World of Warcraft");
  Client beta = wow.AddClient("_classic_beta_");
  // Found paths run through the dosdevices link and are not resolved to drive_c, so the expected
  // text must be spelled this way although both lead to the same folder.
  std::string viaDrive = prefix + "/dosdevices/c:/Program Files (x86)/World of Warcraft";

  // The quotes are stripped, C: becomes the prefix's dosdevices/c:, backslashes become slashes,
  // and since the text names only the root, the best client below it is added.
  EXPECT_EQ(Resolve("\"C:\\Program Files (x86)\\World of Warcraft\"", {prefix}),
            viaDrive + "/_classic_beta_");
  EXPECT_EQ(Resolve("C:\\Nowhere", {prefix}), "");

  // The list's _razariz_ place doesn't exist; its _classic_beta_ place is found.
  EXPECT_EQ(FindGameDir(DefaultGameDirs(), {prefix}), viaDrive + "/_classic_beta_");
  EXPECT_EQ(FindGameDir(DefaultGameDirs(), {}), "");
}

TEST(WowGameDir, FindGameDir) {
  TempDir tmp;
  GameFolder wow(tmp.Join("World of Warcraft"));
  Client razariz = wow.AddClient("_razariz_", {"Interface", "WTF"});
  Client beta = wow.AddClient("_classic_beta_");
  GameFolder other(tmp.Join("Other"));
  Client lone = other.AddClient("client");

  // The first passing candidate decides, and a better flavour beside it wins.
  EXPECT_EQ(FindGameDir({tmp.Join("missing"), razariz.Dir(), lone.Dir()}, {}), beta.Dir());
  // Here the lone client comes first and is returned at once: later candidates are not weighed
  // against it.
  EXPECT_EQ(FindGameDir({lone.Dir(), razariz.Dir()}, {}), lone.Dir());
  EXPECT_EQ(FindGameDir({tmp.Join("missing")}, {}), "");
  EXPECT_EQ(FindGameDir({}, {}), "");
}

// Every place the game is found, each once and in the search's order: the first is the folder
// FindGameDir takes.
TEST(WowGameDir, FindGameDirsListsEveryPlace) {
  TempDir tmp;
  GameFolder wow(tmp.Join("World of Warcraft"));
  Client razariz = wow.AddClient("_razariz_", {"Interface", "WTF"});
  Client beta = wow.AddClient("_classic_beta_");
  GameFolder other(tmp.Join("Other"));
  Client lone = other.AddClient("client");

  // Traced through: "missing" is dropped, _razariz_ turns into the better client beside it, the
  // lone client stands for itself, and the last entry repeats a folder already listed. Four
  // candidates leave two places.
  std::vector<std::string> cands = {tmp.Join("missing"), razariz.Dir(), lone.Dir(), beta.Dir()};
  EXPECT_EQ(FindGameDirs(cands, {}), (std::vector<std::string>{beta.Dir(), lone.Dir()}));
  EXPECT_EQ(FindGameDirs(cands, {}).front(), FindGameDir(cands, {}));
  EXPECT_TRUE(FindGameDirs({tmp.Join("missing")}, {}).empty());

  // Two Wine prefixes that both hold the game: the first prefix's folder first.
  auto prefixWithGame = [&](const std::string& prefix) {
    MakeDir(prefix + "/dosdevices");
    MakeDir(prefix + "/drive_c");
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so can't be used
    // in a lambda that returns a string.
    EXPECT_EQ(::symlink("../drive_c", (prefix + "/dosdevices/c:").c_str()), 0);
    GameFolder g(prefix + "/drive_c/Program Files (x86)/World of Warcraft");
    g.AddClient("_razariz_");
    return prefix + "/dosdevices/c:/Program Files (x86)/World of Warcraft/_razariz_";
  };
  std::string oldWine = prefixWithGame(tmp.Join("home/.wine"));
  std::string games = prefixWithGame(tmp.Join("home/Games/wow"));
  // Both prefixes hold the same Windows path, so only the order of the prefixes can decide which
  // comes first.
  EXPECT_EQ(FindGameDirs(DefaultGameDirs(), {tmp.Join("home/.wine"), tmp.Join("home/Games/wow")}),
            (std::vector<std::string>{oldWine, games}));
}

// A typed "~/..." is read from the home folder; "~" alone is the home folder itself.
TEST(WowGameDir, ResolveFromTheHomeFolder) {
  TempDir tmp("home dir");
  GameFolder wow(tmp.Join("Games/World of Warcraft"));
  Client c = wow.AddClient("_razariz_");
  testsupport::ScopedEnv home("HOME", tmp.Path().c_str());
  EXPECT_EQ(Resolve("~/Games/World of Warcraft", {}), c.Dir());
  // Blanks and quotes must be gone before the ~ is looked at, or it would not be the leading
  // character.
  EXPECT_EQ(Resolve(" \"~/Games/World of Warcraft/_razariz_/Interface\" ", {}), c.Dir());
  EXPECT_EQ(Resolve("~/Games/nothing", {}), "");
  // The search doesn't go down to Games/World of Warcraft, so the home folder yields nothing yet.
  // This check has to come before a client is added directly to the home folder below.
  EXPECT_EQ(Resolve("~", {}), "");
  GameFolder atHome(tmp.Path());
  Client h = atHome.AddClient("_razariz_");
  EXPECT_EQ(Resolve("~", {}), h.Dir());
  // Only a leading "~/" is the home folder: "~name" is an ordinary relative name.
  EXPECT_EQ(Resolve("~Games", {}), "");
}

TEST(WowAccounts, SavedFilesAndAccounts) {
  TempDir tmp("a[b]c*d?e");  // wildcard bytes in the game folder's path
  GameFolder wow(tmp.Join("World of Warcraft"));
  Client c = wow.AddClient();
  // Accounts are created out of order and one is named "*", so both the sorting and the literal
  // reading of account names show in the result.
  std::string zed = c.SavedFile("ZED", "OstrelDB = {}\n");
  std::string acc = c.SavedFile("ACC#1", "OstrelDB = {}\n");
  std::string star = c.SavedFile("*", "OstrelDB = {}\n");
  c.SavedFile("OTHER", "X = 1\n", "Other.lua");  // no addon file: not listed
  c.Account("EMPTY");
  // A folder bearing the addon file's name is listed as well: the lookup goes by name and not by
  // the kind of entry.
  MakeDir(c.Path("WTF/Account/DIRFILE/SavedVariables/OstrelHollowmere.lua"));

  auto files = SavedFiles(c.Dir(), "OstrelHollowmere.lua");
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files, (std::vector<std::string>{
                        star, acc,
                        c.Path("WTF/Account/DIRFILE/SavedVariables/OstrelHollowmere.lua"), zed}));

  auto accounts = Accounts(c.Dir(), "OstrelHollowmere.lua");
  ASSERT_TRUE(accounts);
  // The four are "*", ACC#1, DIRFILE and ZED, in the order of SavedFiles. EMPTY and OTHER have
  // account folders but no such file, so they are left out.
  ASSERT_EQ(accounts->size(), 4u);
  EXPECT_EQ((*accounts)[0].Name, "*");
  EXPECT_EQ((*accounts)[1].Name, "ACC#1");
  EXPECT_EQ((*accounts)[1].SavedFile, acc);
  EXPECT_EQ((*accounts)[3].Name, "ZED");

  // The file name is taken literally and, as the game takes it, without regard to letter case:
  // the paths as they lie on disk.
  auto lower = SavedFiles(c.Dir(), "ostrelhollowmere.lua");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, *files);
  // No file is really called "*.lua", so nothing is found; read as a pattern it would have listed
  // every account's file.
  auto wild = SavedFiles(c.Dir(), "*.lua");
  ASSERT_TRUE(wild);
  EXPECT_TRUE(wild->empty());

  auto none = Accounts(tmp.Join("missing"), "OstrelHollowmere.lua");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(WowAccounts, Characters) {
  TempDir tmp("[x]");
  GameFolder wow(tmp.Join("World of Warcraft"));
  Client c = wow.AddClient();
  auto touch = [&](const std::string& dir, int64_t t) {
    // The file is written first, since creating it gives the folders above it the present time.
    // They are then set 10 and 20 seconds older than the file, so that t can only come from
    // looking inside the folder.
    SetModTime(WriteFile(dir + "/SavedVariables/A.lua", "A = 1\n"), At(t));
    SetModTime(dir + "/SavedVariables", At(t - 10));
    SetModTime(dir, At(t - 20));
  };
  // A folder name without a dash, such as Bob, gives no character. With one, the dash becomes a
  // space: Bob-Realm is listed as "Bob Realm".
  touch(c.Character("ACC", "RealmA", "Bob"), 1000);
  touch(c.Character("ACC", "RealmA", "Bob-Realm"), 2000);
  touch(c.Character("ACC", "RealmA", "Cid-Far"), 3000);
  touch(c.Character("ACC", "RealmB", "Cid-Far"), 3500);   // same name, later: wins
  touch(c.Character("ACC", "RealmB", "Al-Realm"), 2000);  // equal time with Bob Realm
  touch(c.Character("ACC", "RealmB", "Deep-R"), 100);
  SetModTime(WriteFile(c.Path("WTF/Account/ACC/RealmB/Deep-R/a/b/c/late.txt"), "x"), At(9000));
  // Adding late.txt gave these folders the present time, which would beat 9000. They are all put
  // back to 50, the empty name standing for Deep-R itself.
  for (const char* sub : {"a/b/c", "a/b", "a", ""})
    SetModTime(c.Path(std::string("WTF/Account/ACC/RealmB/Deep-R/") + sub), At(50));
  WriteFile(c.Path("WTF/Account/ACC/RealmA/stray.txt"), "a file in a realm folder");
  c.SavedFile("ACC", "OstrelDB = {}\n");
  MakeDir(c.Path("WTF/Account/ACC/SavedVariables/folder"));  // under SavedVariables: no

  auto played = CharactersPlayed(c.Dir(), "ACC");
  ASSERT_TRUE(played) << played.error().Text();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const Character& ch : *played) got.emplace_back(ch.Name, base::UnixSeconds(ch.LastPlayed));
  // Newest first, and by name where times are equal: Al Realm and Bob Realm both have 2000.
  // Cid-Far lies in two realm folders but appears once, with the later 3500.
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, int64_t>>{
                {"Deep R", 9000}, {"Cid Far", 3500}, {"Al Realm", 2000}, {"Bob Realm", 2000}}));

  auto names = Characters(c.Dir(), "ACC");
  ASSERT_TRUE(names);
  // The same people sorted by name, whatever their times.
  EXPECT_EQ(*names, (std::vector<std::string>{"Al Realm", "Bob Realm", "Cid Far", "Deep R"}));

  auto none = CharactersPlayed(c.Dir(), "NOBODY");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An account name is taken literally, not as a pattern.
  auto star = CharactersPlayed(c.Dir(), "*");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->empty());
}

TEST(WowAccounts, NewestChange) {
  TempDir tmp;
  std::string dir = MakeDir(tmp.Join("char"));
  SetModTime(WriteFile(dir + "/sub/f", "x"), At(500, 7));
  SetModTime(dir + "/sub", At(400));
  // A link to a folder is not followed; its own time counts.
  std::string elsewhere = MakeDir(tmp.Join("elsewhere"));
  // Far newer than anything under char, so following the link would show at once as 99999 instead
  // of 500.
  SetModTime(WriteFile(elsewhere + "/new", "x"), At(99999));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir + "/link").c_str()), 0);
  // The link was made just now; without an older time of its own it would be the newest entry.
  SetModTime(dir + "/link", At(300));
  // Set last, because adding sub and link changed the folder's own time.
  SetModTime(dir, At(200));
  base::WallTime t = newestChange(dir);
  EXPECT_EQ(t, At(500, 7));
  // A missing folder gives the zero time, which is older than any of the times set here.
  EXPECT_EQ(newestChange(tmp.Join("missing")), base::WallTime{});
}

}  // namespace
}  // namespace ostrel::wowpath
