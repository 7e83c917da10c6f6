#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cmath>
#include <limits>

#include "internal/base/file.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/linkaddon/linkaddon_internal.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::linkaddon {
namespace {

using namespace detail;  // the builders under test

using testsupport::FileMode;
using testsupport::List;
using testsupport::ReadFile;
using testsupport::TempDir;

const std::string kSeed(32, '\xab');
const std::string kMark = "Mark0001";

TEST(LinkPatterns, MarksCodesVersions) {
  struct Case {
    const char* text;
    bool mark, code, version;
  } cases[] = {
      {"Mark0001", true, false, false},
      {"ABCD1234", true, true, false},
      {"abcd1234", true, false, false},
      {"ABCD12345", true, false, false},
      {"Mark001", false, false, false},                                    // 7 characters
      {"A123456789012345678901234567890123456789", true, false, false},    // 40
      {"A1234567890123456789012345678901234567890", false, false, false},  // 41
      {"Mark-0001", false, false, false},
      {"M\xc3\xa4rk00001", false, false, false},
      {"Mark0001\n", false, false, false},
      {"1.2.3", false, false, true},
      {"10.0.0-beta.2", false, false, true},
      {"dev", false, false, true},
      {"1.2", false, false, false},
      {"v1.2.3", false, false, false},
      {"1.2.3 ", false, false, false},
      {"1.2.3\n", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidMark(c.text), c.mark) << c.text;
    EXPECT_EQ(ValidCode(c.text), c.code) << c.text;
    EXPECT_EQ(ValidVersion(c.text), c.version) << c.text;
  }
}

TEST(LinksFile, TocIsFixed) {
  EXPECT_EQ(kToc.size(), 185u);
  EXPECT_TRUE(kToc.starts_with("## Interface: 16001\n## Title: Ostrel Link\n"));
  EXPECT_TRUE(kToc.ends_with("## Version: 1\n\nLinks.lua\nCatchup.lua\n"));
}

TEST(LinksFile, Text) {
  std::map<std::string, std::string> links = {{"ZZZZ9999", "CODE0002"},
                                              {"Mark0001", "CODE0001"},
                                              {"Mark001", "CODE0003"},     // mark too short
                                              {"Mark0003", "code0003"},    // lower-case code
                                              {"Mark0004", "CODE00045"}};  // 9 characters
  std::map<std::string, std::string> seeds = {{"Mark0001", std::string(32, '\x01')},
                                              {"Mark0004", std::string(32, '\xff')},
                                              {"Mark0005", std::string(31, 'a')},
                                              {"Mark0006", std::string(33, 'a')},
                                              {"Mark-007", std::string(32, 'a')}};
  std::string want =
      "-- Written by the Ostrel desktop app. Do not edit.\n"
      "OstrelAppLinks = {\n"
      "\t[\"Mark0001\"] = \"CODE0001\",\n"
      "\t[\"ZZZZ9999\"] = \"CODE0002\",\n"
      "}\n"
      "OstrelAppInfo = {\n"
      "\trunning = \"1.2.3\",\n"
      "\tlatest = \"10.0.0-beta.2\",\n"
      "\tseen = 1700001800,\n"
      "\tapps = 2,\n"
      "\tstopped = 1,\n"
      "}\n"
      "OstrelAppSeed = {\n"
      "\t[\"Mark0001\"] = \"0101010101010101010101010101010101010101010101010101010101010101\",\n"
      "\t[\"Mark0004\"] = \"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\",\n"
      "}\n";
  EXPECT_EQ(linksText(links, "1.2.3", "10.0.0-beta.2", 1700001800, true, 2, seeds), want);

  std::string bare =
      "-- Written by the Ostrel desktop app. Do not edit.\n"
      "OstrelAppLinks = {\n}\n"
      "OstrelAppInfo = {\n}\n"
      "OstrelAppSeed = {\n}\n";
  EXPECT_EQ(linksText({}, "", "", 0, false, 0, {}), bare);
  EXPECT_EQ(linksText({}, "1.2", "v1.2.3", -5, false, -1, {}), bare);
  EXPECT_EQ(linksText({}, "dev", "1.2.3 ", 0, false, 0, {}),
            "-- Written by the Ostrel desktop app. Do not edit.\n"
            "OstrelAppLinks = {\n}\n"
            "OstrelAppInfo = {\n\trunning = \"dev\",\n}\n"
            "OstrelAppSeed = {\n}\n");
}

TEST(LinksFile, WriteOnlyWhatChanged) {
  TempDir tmp("game [dir]");
  std::string dir = Folder(tmp.Path());
  std::map<std::string, std::string> links = {{kMark, "CODE0001"}};
  std::map<std::string, std::string> seeds = {{kMark, kSeed}};

  WriteResult first = Write(tmp.Path(), links, "1.2.3", "", 1700001800, false, 1, seeds);
  ASSERT_FALSE(first.Err()) << first.Err()->Text();
  EXPECT_TRUE(first.Value().changed);
  EXPECT_EQ(List(dir), (std::vector<std::string>{"!!OstrelLink.toc", "Catchup.lua", "Links.lua"}));
  EXPECT_EQ(ReadFile(dir + "/!!OstrelLink.toc"), kToc);
  EXPECT_EQ(ReadFile(dir + "/Catchup.lua"), "OstrelAppCatchup = {\n}\n");
  EXPECT_EQ(FileMode(dir + "/Links.lua"), 0600);
  EXPECT_EQ(FileMode(dir + "/!!OstrelLink.toc"), 0644);
  EXPECT_EQ(FileMode(dir + "/Catchup.lua"), 0644);

  WriteResult again = Write(tmp.Path(), links, "1.2.3", "", 1700001800, false, 1, seeds);
  ASSERT_FALSE(again.Err());
  EXPECT_FALSE(again.Value().changed);

  // An existing Catchup.lua is left as it is.
  testsupport::WriteFile(dir + "/Catchup.lua", "OstrelAppCatchup = { kept = true }\n");
  WriteResult stopped = Write(tmp.Path(), links, "1.2.3", "", 1700001800, true, 1, seeds);
  ASSERT_FALSE(stopped.Err());
  EXPECT_TRUE(stopped.Value().changed);
  EXPECT_NE(ReadFile(dir + "/Links.lua").find("\tstopped = 1,\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir + "/Catchup.lua"), "OstrelAppCatchup = { kept = true }\n");
  // No temporary file is left behind.
  EXPECT_EQ(List(dir).size(), 3u);

  // A Links.lua with the same bytes but readable by others is narrowed, not rewritten.
  ASSERT_EQ(::chmod((dir + "/Links.lua").c_str(), 0644), 0);
  WriteResult narrowed = Write(tmp.Path(), links, "1.2.3", "", 1700001800, true, 1, seeds);
  EXPECT_FALSE(narrowed.Value().changed);
  EXPECT_EQ(FileMode(dir + "/Links.lua"), 0600);
}

TEST(LinksFile, Failures) {
  TempDir tmp;
  // The addon folder's place is taken by a file.
  testsupport::WriteFile(tmp.Join("Interface/AddOns/!!OstrelLink"), "x");
  WriteResult r = Write(tmp.Path(), {}, "dev", "", 0, false, 0, {});
  ASSERT_TRUE(r.Err());
  EXPECT_FALSE(r.Value().changed);

  // Links.lua's place is taken by a folder: the table of contents was written already.
  TempDir tmp2;
  testsupport::MakeDir(Folder(tmp2.Path()) + "/Links.lua");
  WriteResult r2 = Write(tmp2.Path(), {}, "dev", "", 0, false, 0, {});
  ASSERT_TRUE(r2.Err());
  EXPECT_TRUE(r2.Value().changed);
  EXPECT_FALSE(testsupport::Exists(Folder(tmp2.Path()) + "/Catchup.lua"));
}

// In a game folder others can write, a link of another user anywhere on the way to the folder's
// files (Interface, AddOns, the folder itself, or a file) leads to files of the player's: nothing
// there is written, and each write fails with the link named. The same links of the player's
// own are followed.
TEST(LinksFile, LinksOfAnotherUserAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  struct Case {
    const char* link;    // the part of the way that is a link
    const char* target;  // what it leads to, below the player's folder
  } cases[] = {
      {"Interface", "Interface"},
      {"Interface/AddOns", "AddOns"},
      {"Interface/AddOns/!!OstrelLink", "mine"},
      {"Interface/AddOns/!!OstrelLink/Links.lua", "mine/Links.lua"},
      {"Interface/AddOns/!!OstrelLink/Catchup.lua", "mine/Catchup.lua"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir game, player;
    // The player's files, named as the addon's are, where each link leads.
    for (const char* dir : {"Interface/AddOns/!!OstrelLink", "AddOns/!!OstrelLink", "mine"})
      for (const char* name : {"!!OstrelLink.toc", "Links.lua", "Catchup.lua"})
        testsupport::WriteFile(player.Join(std::string(dir) + "/" + name), "the player's\n");
    testsupport::MakeDir(base::DirName(game.Join(c.link)));
    const std::string link = game.Join(c.link);
    ASSERT_EQ(::symlink(player.Join(c.target).c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

    WriteResult w = Write(game.Path(), {{kMark, "CODE0001"}}, "1.2.3", "", 1, false, 1, {});
    ASSERT_TRUE(w.Err());
    EXPECT_FALSE(w.Value().changed);
    EXPECT_TRUE(base::Is(*w.Err(), base::ErrForeignLink));
    EXPECT_EQ(w.Err()->Text(),
              link + " is a symbolic link of another user (uid 65534); not following it");
    // Catchup.lua's own way: refused unless only Links.lua is the link.
    WriteResult cu = WriteCatchupEntries(game.Path(), {});
    if (std::string_view(c.link).ends_with("Links.lua")) {
      EXPECT_FALSE(cu.Err());
    } else {
      ASSERT_TRUE(cu.Err());
      EXPECT_TRUE(base::Is(*cu.Err(), base::ErrForeignLink));
    }
    for (const char* dir : {"Interface/AddOns/!!OstrelLink", "AddOns/!!OstrelLink", "mine"}) {
      EXPECT_EQ(List(player.Join(dir)),
                (std::vector<std::string>{"!!OstrelLink.toc", "Catchup.lua", "Links.lua"}));
      for (const char* name : {"!!OstrelLink.toc", "Links.lua", "Catchup.lua"})
        EXPECT_EQ(ReadFile(player.Join(std::string(dir) + "/" + name)), "the player's\n");
    }

    // The player's own link.
    ASSERT_EQ(::lchown(link.c_str(), ::geteuid(), ::getegid()), 0);
    WriteResult own = Write(game.Path(), {{kMark, "CODE0001"}}, "1.2.3", "", 1, false, 1, {});
    EXPECT_FALSE(own.Err()) << own.Err()->Text();
    EXPECT_NE(ReadFile(Folder(game.Path()) + "/Links.lua").find("CODE0001"), std::string::npos);
  }
}

// Wine makes links of the player's (drive_c/users/<player>/Documents to ~/Documents). Another
// user who may write the game folder moves one into Interface/AddOns as the addon's folder, or
// hard-links it there, or puts a link of the player's in the game folder's own place: a link's
// owner doesn't say who put it where it is, so none is followed. Nothing is written, made or
// removed where it leads (a file of the player's named like a temporary stays).
TEST(LinksFile, APlayersLinkPutInASharedFolderByAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  enum class how { moved, hardLinked, gameFolder };
  for (const how h : {how::moved, how::hardLinked, how::gameFolder}) {
    SCOPED_TRACE(int(h));
    TempDir tmp;
    const std::string wow = tmp.Join("World of Warcraft");
    const std::string game = wow + "/_razariz_";
    const std::string docs = tmp.Join("home/Documents");
    testsupport::WriteFile(docs + "/essay.txt", "the player's\n");
    testsupport::WriteFile(docs + "/Links.lua.tmp-0123456789ab", "the player's\n");
    testsupport::SetModTime(docs + "/Links.lua.tmp-0123456789ab", testsupport::At(1700000000));
    ASSERT_EQ(::chmod(docs.c_str(), 0700), 0);
    // Wine's link, in the player's own folder of the prefix.
    const std::string wine = tmp.Join("home/prefix/Documents");
    testsupport::MakeDir(base::DirName(wine));
    ASSERT_EQ(::symlink(docs.c_str(), wine.c_str()), 0);
    std::string at;
    if (h == how::gameFolder) {
      testsupport::MakeDir(wow);
      at = game;
      ASSERT_EQ(::rename(wine.c_str(), at.c_str()), 0);
      ASSERT_EQ(::chmod(wow.c_str(), 0775), 0);
    } else {
      testsupport::MakeDir(game + "/Interface/AddOns");
      at = game + "/Interface/AddOns/!!OstrelLink";
      ASSERT_EQ(h == how::moved ? ::rename(wine.c_str(), at.c_str())
                                : ::linkat(AT_FDCWD, wine.c_str(), AT_FDCWD, at.c_str(), 0),
                0);
      ASSERT_EQ(::chmod((game + "/Interface/AddOns").c_str(), 0775), 0);
    }
    const std::vector<std::string> before = List(docs);

    WriteResult w = Write(game, {{kMark, "CODE0001"}}, "1.2.3", "", 1, false, 1, {{kMark, kSeed}});
    ASSERT_TRUE(w.Err());
    EXPECT_TRUE(base::Is(*w.Err(), base::ErrForeignLink));
    EXPECT_EQ(w.Err()->Text(),
              at + " is a symbolic link in a folder other users may write; not following it");
    WriteResult cu = WriteCatchupEntries(game, {});
    ASSERT_TRUE(cu.Err());
    EXPECT_TRUE(base::Is(*cu.Err(), base::ErrForeignLink));
    EXPECT_EQ(List(docs), before);
    EXPECT_EQ(ReadFile(docs + "/Links.lua.tmp-0123456789ab"), "the player's\n");
  }
}

// A player's folders in another case are the game's own: the addon's folder goes into the
// "interface/Addons" there, nothing is made beside it, and a file of the folder in another case
// is the one written.
TEST(LinksFile, FoldersInAnotherCaseAreTheGamesOwn) {
  TempDir game;
  testsupport::MakeDir(game.Join("interface/Addons/OstrelHollowmere"));
  WriteResult w = Write(game.Path(), {{kMark, "CODE0001"}}, "1.2.3", "", 1, false, 1, {});
  ASSERT_FALSE(w.Err()) << w.Err()->Text();
  EXPECT_EQ(List(game.Path()), std::vector<std::string>{"interface"});
  EXPECT_EQ(List(game.Join("interface")), std::vector<std::string>{"Addons"});
  EXPECT_EQ(List(game.Join("interface/Addons")),
            (std::vector<std::string>{"!!OstrelLink", "OstrelHollowmere"}));
  const std::string dir = game.Join("interface/Addons/!!OstrelLink");
  EXPECT_EQ(List(dir), (std::vector<std::string>{"!!OstrelLink.toc", "Catchup.lua", "Links.lua"}));
  ASSERT_EQ(::rename((dir + "/Links.lua").c_str(), (dir + "/links.lua").c_str()), 0);
  w = Write(game.Path(), {{kMark, "CODE0002"}}, "1.2.3", "", 1, false, 1, {});
  ASSERT_FALSE(w.Err()) << w.Err()->Text();
  EXPECT_EQ(List(dir), (std::vector<std::string>{"!!OstrelLink.toc", "Catchup.lua", "links.lua"}));
  EXPECT_NE(ReadFile(dir + "/links.lua").find("CODE0002"), std::string::npos);
}

// While the addon's folder is swapped, as fast as another thread can, with another user's link
// to a private folder of the player's and back (renameat2's exchange), every write lands in the
// real folder or fails: the private folder is never touched, and the real one holds only the
// addon's files. The number of writes bounds the run.
TEST(LinksFile, ASwappedFolderNeverTakesAWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  TempDir game, player;
  const std::string dir = game.Join("Interface/AddOns/!!OstrelLink");
  const std::string swap = game.Join("Interface/AddOns/swap");
  testsupport::MakeDir(dir);
  const std::string secret = player.Join("private");
  for (const char* name : {"!!OstrelLink.toc", "Links.lua", "Catchup.lua"})
    testsupport::WriteFile(secret + "/" + name, "the player's\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((secret + "/Links.lua").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(secret.c_str(), swap.c_str()), 0);
  ASSERT_EQ(::lchown(swap.c_str(), 65534, 65534), 0);
  auto look = [&] {
    std::vector<std::string> out;
    for (const std::string& n : List(secret))
      out.push_back(n + " " + std::to_string(FileMode(secret + "/" + n)) + " " +
                    ReadFile(secret + "/" + n));
    return out;
  };
  const std::vector<std::string> before = look();

  testsupport::Swapper swapper(dir, swap);
  int written = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string code = "CODE" + std::to_string(1000 + i);
    if (!Write(game.Path(), {{kMark, code}}, "1.2.3", "", 1, false, 1, {{kMark, kSeed}}).Err())
      ++written;
    luasv::TablePtr entry = luasv::NewTable();
    entry->Set("n", luasv::Value(double(i)));
    if (!WriteCatchupEntries(game.Path(), {{kMark, entry}}).Err()) ++written;
  }
  const int64_t swaps = swapper.Stop();
  EXPECT_EQ(look(), before);
  EXPECT_EQ(List(dir), (std::vector<std::string>{"!!OstrelLink.toc", "Catchup.lua", "Links.lua"}));
  EXPECT_GT(written, 0);
  EXPECT_GT(swaps, 0);
}

// The write-if-different step over a file of several pieces of its comparison: the same bytes
// are not written (the file keeps its inode); one byte changed anywhere (first, last, at the
// pieces' edges, in the middle), one more or one fewer byte, or a folder in the file's place
// makes a write (a folder's rename fails).
TEST(WriteFile, WritesOnlyOtherBytes) {
  TempDir tmp;
  const std::string path = tmp.Join("Catchup.lua");
  auto folder = base::Folder::Open(tmp.Path());
  ASSERT_TRUE(folder);
  auto writeFile = [&](const std::string& p, std::string_view bytes, mode_t mode) {
    return detail::writeFile(*folder, p.substr(p.rfind('/') + 1), bytes, mode);
  };
  std::string content;
  for (int i = 0; content.size() < 200'000; ++i) content += std::to_string(i * 7919) + ",\n";
  testsupport::WriteFile(path, content);
  struct stat was{};
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  WriteResult same = writeFile(path, content, 0644);
  ASSERT_FALSE(same.Err());
  EXPECT_FALSE(same.Value().changed);
  struct stat now{};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);

  const size_t n = content.size();
  for (size_t at : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, n / 2, n - 65537, n - 65536,
                    n - 65535, n - 1}) {
    std::string other = content;
    other[at] = static_cast<char>(other[at] ^ 1);
    WriteResult w = writeFile(path, other, 0644);
    ASSERT_FALSE(w.Err()) << at;
    EXPECT_TRUE(w.Value().changed) << at;
    EXPECT_TRUE(ReadFile(path) == other) << at;
    EXPECT_TRUE(writeFile(path, content, 0644).Value().changed) << at;
    EXPECT_FALSE(writeFile(path, content, 0644).Value().changed) << at;
  }
  for (const std::string& other : {content + "x", content.substr(0, n - 1), std::string()}) {
    EXPECT_TRUE(writeFile(path, other, 0644).Value().changed) << other.size();
    EXPECT_TRUE(ReadFile(path) == other);
    EXPECT_FALSE(writeFile(path, other, 0644).Value().changed) << other.size();
    EXPECT_TRUE(writeFile(path, content, 0644).Value().changed);
  }
  const std::string dir = tmp.Join("folder.lua");
  testsupport::MakeDir(dir);
  EXPECT_TRUE(writeFile(dir, "", 0644).Err());
}

TEST(CatchupFile, Text) {
  luasv::TablePtr entry = luasv::NewTable();
  entry->Set("t", 1700000000);
  luasv::TablePtr records = luasv::NewTable();
  entry->Set("records", records);
  std::map<std::string, luasv::TablePtr> entries = {
      {"Mark0002", entry}, {"Mark0001", entry}, {"bad-mark", entry}, {"Mark0003", nullptr}};
  auto text = catchupText(entries);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "OstrelAppCatchup = {\n"
            "[\"Mark0001\"] = {\n[\"records\"] = {\n},\n[\"t\"] = 1700000000,\n},\n"
            "[\"Mark0002\"] = {\n[\"records\"] = {\n},\n[\"t\"] = 1700000000,\n},\n"
            "}\n");
  auto empty = catchupText({{"short", entry}, {"Mark-0001", entry}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "OstrelAppCatchup = {\n}\n");
}

TEST(CatchupFile, WriteAndWriterErrors) {
  TempDir tmp;
  std::string file = Folder(tmp.Path()) + "/Catchup.lua";
  luasv::TablePtr bad = luasv::NewTable();
  bad->Set("n", std::numeric_limits<double>::quiet_NaN());
  WriteResult r = WriteCatchupEntries(tmp.Path(), {{kMark, bad}});
  ASSERT_TRUE(r.Err());
  EXPECT_FALSE(testsupport::Exists(Folder(tmp.Path())));  // refused before the folder is made

  luasv::TablePtr ok = luasv::NewTable();
  ok->Set("t", 5);
  WriteResult w = WriteCatchupEntries(tmp.Path(), {{kMark, ok}});
  ASSERT_FALSE(w.Err());
  EXPECT_TRUE(w.Value().changed);
  std::string before = ReadFile(file);
  EXPECT_FALSE(WriteCatchupEntries(tmp.Path(), {{kMark, ok}}).Value().changed);
  EXPECT_TRUE(WriteCatchupEntries(tmp.Path(), {{kMark, bad}}).Err());
  EXPECT_EQ(ReadFile(file), before);  // a refused entry leaves the file as it was
  WriteResult cleared = WriteCatchupEntries(tmp.Path(), {});
  EXPECT_TRUE(cleared.Value().changed);
  EXPECT_EQ(ReadFile(file), "OstrelAppCatchup = {\n}\n");
}

// lua5.1 loads what was written, and sees the values that were meant.
TEST(LinkAddonLua, FilesLoadInLua) {
  OSTREL_REQUIRE_LUA51();
  TempDir tmp;
  std::string dir = Folder(tmp.Path());
  std::map<std::string, std::string> links = {{kMark, "CODE0001"}, {"Other002", "CODE0002"}};
  std::map<std::string, std::string> seeds = {{kMark, kSeed}};
  ASSERT_FALSE(Write(tmp.Path(), links, "1.2.3", "dev", 1700001800, true, 3, seeds).Err());

  luasv::TablePtr entry = luasv::NewTable();
  entry->Set("t", 1700000000);
  using namespace std::string_literals;
  entry->Set("text", "quote \" backslash \\ nul \0 bell \a\nnew line \r ]] end"s);
  entry->Set("big", 1e15);
  entry->Set(1, true);
  ASSERT_FALSE(WriteCatchupEntries(tmp.Path(), {{kMark, entry}}).Err());

  testsupport::LuaRun run = testsupport::RunLua51Chunk(R"(
    dofile(arg[1] .. "/Links.lua")
    assert(OstrelAppLinks["Mark0001"] == "CODE0001")
    assert(OstrelAppLinks["Other002"] == "CODE0002")
    assert(OstrelAppInfo.running == "1.2.3" and OstrelAppInfo.latest == "dev")
    assert(OstrelAppInfo.seen == 1700001800 and OstrelAppInfo.apps == 3)
    assert(OstrelAppInfo.stopped == 1)
    assert(OstrelAppSeed["Mark0001"] == string.rep("ab", 32))
    dofile(arg[1] .. "/Catchup.lua")
    local e = OstrelAppCatchup["Mark0001"]
    assert(e.t == 1700000000 and e.big == 1e15 and e[1] == true)
    assert(e.text == "quote \" backslash \\ nul \0 bell \a\nnew line \r ]] end")
    print("ok")
  )",
                                                       {dir});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "ok\n");
}

}  // namespace
}  // namespace ostrel::linkaddon
