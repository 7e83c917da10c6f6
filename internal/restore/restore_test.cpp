#include "internal/restore/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>

#include "internal/base/file.h"
#include "internal/restore/restorer_internal.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::restore {
namespace {

using testsupport::At;
using testsupport::Client;
using testsupport::Exists;
using testsupport::GameFolder;
using testsupport::ReadFile;
using testsupport::SetModTime;
using testsupport::TempDir;

const std::string kHeader(kGeneratedHeader);

}  // namespace

void PrintTo(const Report& r, std::ostream* os) {
  *os << "{Accounts " << r.Accounts << ", Characters " << r.Characters << ", Files " << r.Files
      << ", Skipped [";
  for (const std::string& s : r.Skipped) *os << "\n  " << s;
  *os << "]}";
}

namespace {

// A client folder with the main addon installed.
struct Game {
  TempDir tmp{"wow \"dir\" [1]"};
  GameFolder wow{tmp.Join("World of Warcraft")};
  Client c = wow.AddClient();
  Game() { c.AddOn("OstrelHollowmere"); }
  std::string folder() const { return c.Path(std::string(kFolder)); }
  std::string file(std::string_view name) const { return folder() + "/" + std::string(name); }
};

std::string block(std::string_view name, std::string_view value) {
  return "ns.Add(\"OstrelHollowmere\", \"" + std::string(name) + "\", function()\nreturn " +
         std::string(value) + "\nend)\n";
}

ino_t inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Loads the addon's three Lua files as the game would for the given character, with OstrelDB
// set beforehand when preset is non-empty, fires the main addon's load event and prints what
// the saved variables hold then.
std::string play(const Game& g, const std::string& who, const std::string& preset = "") {
  testsupport::LuaRun run = testsupport::RunLua51Chunk(R"(
    local dir, who, preset = arg[1], arg[2], arg[3]
    local frame = {}
    function frame:RegisterEvent(e) self.event = e end
    function frame:SetScript(what, f) assert(what == "OnEvent"); self.script = f end
    function CreateFrame(kind) assert(kind == "Frame"); return frame end
    function UnitName(unit) assert(unit == "player"); return who end
    if preset ~= "" then OstrelDB = { owner = preset } end
    local ns = {}
    for _, f in ipairs({"Restore.lua", "Account.lua", "Characters.lua"}) do
      assert(loadfile(dir .. "/" .. f))("!!OstrelRestore", ns)
    end
    assert(frame.event == "ADDON_LOADED")
    frame.script(frame, "ADDON_LOADED", "SomeOtherAddon")
    assert(OstrelCharDB == nil)
    frame.script(frame, "ADDON_LOADED", "OstrelHollowmere")
    local filled = {}
    for k in pairs(OstrelRestoreFilled) do filled[#filled + 1] = k end
    table.sort(filled)
    io.write("db=", OstrelDB and tostring(OstrelDB.owner) or "nil",
             " char=", OstrelCharDB and tostring(OstrelCharDB.who) or "nil",
             " filled=", table.concat(filled, ","))
  )",
                                                       {g.folder(), who, preset});
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

TEST(RestoreAddon, FixedFiles) {
  EXPECT_EQ(kToc.size(), 237u);
  EXPECT_EQ(kRestoreLua.size(), 825u);
  EXPECT_TRUE(kToc.starts_with("## Interface: 16001\n"));
  EXPECT_TRUE(kToc.ends_with("## Version: 1\n\nRestore.lua\nAccount.lua\nCharacters.lua\n"));
  EXPECT_EQ(guard({"A", "B"}), "if ({ [\"A\"] = true, [\"B\"] = true })[character] then\n");
  EXPECT_EQ(guard({"q\"\n"}), "if ({ [\"q\\\"\\n\"] = true })[character] then\n");
}

TEST(RestoreAddon, AddBlocks) {
  luasv::Globals g;
  g["b"] = 2;
  g["a"] = "x";
  auto ok = addBlocks("OstrelHollowmere", g);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, block("a", "\"x\"") + block("b", "2"));
  // Room made for a file's size that the text did not need is given back: the blocks are kept.
  auto roomy = addBlocks("OstrelHollowmere", g, 1 << 20);
  ASSERT_TRUE(roomy);
  EXPECT_EQ(*roomy, *ok);
  EXPECT_LT(roomy->capacity(), 1000u);
  g["2x"] = 1;
  auto bad = addBlocks("OstrelHollowmere", g);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "\"2x\" is not a variable name");
}

TEST(RestoreAddon, NothingToCopyStillWritesAllFiles) {
  for (bool withAddon : {false, true}) {
    TempDir tmp;
    GameFolder wow(tmp.Join("World of Warcraft"));
    Client c = wow.AddClient();
    if (withAddon) {
      c.AddOn("OstrelHollowmere");  // but no WTF/Account
    } else {
      c.SavedFile("ACC", "OstrelDB = {}\n");  // but the main addon isn't installed
    }
    Restorer r(c.Dir());
    UpdateResult u = r.Update();
    ASSERT_FALSE(u.Err()) << u.Err()->Text();
    EXPECT_TRUE(u.Value().changed);
    EXPECT_EQ(u.Value().report, Report{});
    std::string dir = c.Path(std::string(kFolder));
    EXPECT_EQ(testsupport::List(dir),
              (std::vector<std::string>{"!!OstrelRestore.toc", "Account.lua", "Characters.lua",
                                        "Restore.lua"}));
    EXPECT_EQ(ReadFile(dir + "/Account.lua"), kHeader);
    EXPECT_EQ(ReadFile(dir + "/Characters.lua"), kHeader);
    EXPECT_EQ(ReadFile(dir + "/Restore.lua"), kRestoreLua);
    EXPECT_EQ(ReadFile(dir + "/!!OstrelRestore.toc"), kToc);
    EXPECT_EQ(testsupport::FileMode(dir + "/Account.lua"), 0644);
  }
}

TEST(RestoreAddon, OneAccountUnguarded) {
  Game g;
  g.c.SavedFile("ACC", "OstrelDB = { [\"owner\"] = \"ACC\" }\n");
  g.c.SavedFile("ACC", "Other = 1\n", "SomeOtherAddon.lua");  // not served
  g.c.CharacterSavedFile("ACC", "Realm", "Bob", "OstrelCharDB = { [\"who\"] = \"Bob\" }\n");
  g.c.Character("ACC", "Realm", "Cid");
  Restorer r(g.c.Dir());
  UpdateResult u = r.Update();
  ASSERT_FALSE(u.Err());
  EXPECT_EQ(u.Value().report, (Report{.Accounts = 1, .Characters = 1, .Files = 2, .Skipped = {}}));
  EXPECT_EQ(
      ReadFile(g.file(kAccountFile)),
      kHeader + "\n-- ACC\ndo\n" + block("OstrelDB", "{\n[\"owner\"] = \"ACC\",\n}") + "end\n");
  EXPECT_EQ(ReadFile(g.file(kCharactersFile)),
            kHeader + "\nif ({ [\"Bob\"] = true })[character] then\n" +
                block("OstrelCharDB", "{\n[\"who\"] = \"Bob\",\n}") + "end\n");

  OSTREL_REQUIRE_LUA51();
  EXPECT_EQ(play(g, "Bob"), "db=ACC char=Bob filled=OstrelCharDB,OstrelDB");
  EXPECT_EQ(play(g, "Cid"), "db=ACC char=nil filled=OstrelDB");
  EXPECT_EQ(play(g, "Newcomer"), "db=ACC char=nil filled=OstrelDB");
  // What the game did load is left alone.
  EXPECT_EQ(play(g, "Bob", "game"), "db=game char=Bob filled=OstrelCharDB");
}

// Account B's saved file is missing but its characters are there: A's copy must not reach them.
TEST(RestoreAddon, AccountWithoutSavedFileGetsNothing) {
  Game g;
  g.c.SavedFile("A", "OstrelDB = { [\"owner\"] = \"A\" }\n");
  g.c.Character("A", "Realm", "Alba");
  g.c.Character("B", "Realm", "Bob");
  Restorer r(g.c.Dir());
  UpdateResult u = r.Update();
  ASSERT_FALSE(u.Err());
  EXPECT_EQ(u.Value().report, (Report{.Accounts = 1, .Characters = 0, .Files = 1, .Skipped = {}}));
  EXPECT_EQ(ReadFile(g.file(kAccountFile)),
            kHeader + "\n-- A\ndo\nif ({ [\"Alba\"] = true })[character] then\n" +
                block("OstrelDB", "{\n[\"owner\"] = \"A\",\n}") + "end\nend\n");

  OSTREL_REQUIRE_LUA51();
  EXPECT_EQ(play(g, "Alba"), "db=A char=nil filled=OstrelDB");
  EXPECT_EQ(play(g, "Bob"), "db=nil char=nil filled=");
  EXPECT_EQ(play(g, "Alba", "game"), "db=game char=nil filled=");
}

TEST(RestoreAddon, SharedNamesAreNobodysOwn) {
  Game g;
  g.c.SavedFile("A", "OstrelDB = { [\"owner\"] = \"A\" }\n");
  g.c.SavedFile("B", "OstrelDB = { [\"owner\"] = \"B\" }\n");
  g.c.CharacterSavedFile("A", "Realm", "Alba", "OstrelCharDB = { [\"who\"] = \"A-Alba\" }\n");
  g.c.CharacterSavedFile("B", "Realm", "Alba", "OstrelCharDB = { [\"who\"] = \"B-Alba\" }\n");
  g.c.CharacterSavedFile("A", "Realm", "Cid", "OstrelCharDB = { [\"who\"] = \"Cid\" }\n");
  // Dup is in two realm folders of A: in neither file, and not in A's guard.
  g.c.CharacterSavedFile("A", "Realm", "Dup", "OstrelCharDB = { [\"who\"] = \"Dup1\" }\n");
  g.c.CharacterSavedFile("A", "Realm 2", "Dup", "OstrelCharDB = { [\"who\"] = \"Dup2\" }\n");
  Restorer r(g.c.Dir());
  UpdateResult u = r.Update();
  ASSERT_FALSE(u.Err());
  EXPECT_EQ(u.Value().report.Accounts, 2);
  EXPECT_EQ(u.Value().report.Characters, 1);
  EXPECT_EQ(u.Value().report.Files, 2);
  EXPECT_EQ(u.Value().report.Skipped,
            (std::vector<std::string>{
                "B: no character that belongs only to this account",
                "A/Alba: the same character name is in two accounts or realm folders",
                "A/Dup: the same character name is in two accounts or realm folders",
                "B/Alba: the same character name is in two accounts or realm folders"}));
  EXPECT_EQ(ReadFile(g.file(kAccountFile)),
            kHeader + "\n-- A\ndo\nif ({ [\"Cid\"] = true })[character] then\n" +
                block("OstrelDB", "{\n[\"owner\"] = \"A\",\n}") + "end\nend\n" +
                "\n-- B\ndo\nend\n");

  OSTREL_REQUIRE_LUA51();
  EXPECT_EQ(play(g, "Cid"), "db=A char=Cid filled=OstrelCharDB,OstrelDB");
  EXPECT_EQ(play(g, "Alba"), "db=nil char=nil filled=");
  EXPECT_EQ(play(g, "Dup"), "db=nil char=nil filled=");
}

TEST(RestoreAddon, AwkwardNames) {
  Game g;
  std::string account = std::string(
      "Ac\x01\x7f"
      "c\nt\"]]",
      10);
  std::string character = "Bo\"b\\\n]]-Realm";
  g.c.SavedFile(account, "OstrelDB = { [\"owner\"] = \"odd\" }\n");
  g.c.CharacterSavedFile(account, "Realm", character, "OstrelCharDB = { [\"who\"] = \"odd\" }\n");
  g.c.Character("Other", "Realm", "Zed");  // a second account: the blocks get guards
  Restorer r(g.c.Dir());
  UpdateResult u = r.Update();
  ASSERT_FALSE(u.Err());
  EXPECT_EQ(u.Value().report.Files, 2);
  std::string text = ReadFile(g.file(kAccountFile));
  EXPECT_NE(text.find("\n-- Ac??c?t\"]]\ndo\n"), std::string::npos) << text;

  OSTREL_REQUIRE_LUA51();
  // The game gives the name with a blank where the folder has "-".
  EXPECT_EQ(play(g, "Bo\"b\\\n]] Realm"), "db=odd char=odd filled=OstrelCharDB,OstrelDB");
  EXPECT_EQ(play(g, "Zed"), "db=nil char=nil filled=");
}

TEST(RestoreAddon, UnusableFilesAreSkipped) {
  Game g;
  std::string bad = g.c.SavedFile("A", "2x = 1\n");
  std::string good =
      g.c.CharacterSavedFile("A", "R", "Bob", "OstrelCharDB = { [\"who\"] = \"Bob\" }\n");
  testsupport::MakeDir(g.c.Path("WTF/Account/A/R/Cid/SavedVariables/OstrelHollowmere.lua"));
  testsupport::MakeDir(g.c.Path("WTF/Account/SavedVariables/R/Eve"));  // never an account
  Restorer r(g.c.Dir());
  UpdateResult u = r.Update();
  ASSERT_FALSE(u.Err());
  EXPECT_EQ(u.Value().report.Accounts, 1);
  EXPECT_EQ(u.Value().report.Characters, 1);
  EXPECT_EQ(u.Value().report.Files, 1);
  ASSERT_EQ(u.Value().report.Skipped.size(), 1u);
  EXPECT_TRUE(u.Value().report.Skipped[0].starts_with(bad + ": line 1: "))
      << u.Value().report.Skipped[0];
  EXPECT_EQ(ReadFile(g.file(kAccountFile)), kHeader + "\n-- A\ndo\nend\n");
}

TEST(RestoreAddon, WritesOnlyWhatChanged) {
  Game g;
  std::string saved = g.c.SavedFile("A", "OstrelDB = { [\"owner\"] = \"A1\" }\n");
  SetModTime(saved, At(1700000000));
  g.c.Character("A", "Realm", "Alba");
  Restorer r(g.c.Dir());
  UpdateResult first = r.Update();
  ASSERT_FALSE(first.Err());
  EXPECT_TRUE(first.Value().changed);

  // Unchanged: nothing written, the same report.
  UpdateResult same = r.Update();
  EXPECT_FALSE(same.Value().changed);
  EXPECT_FALSE(same.Err());
  EXPECT_EQ(same.Value().report, first.Value().report);

  // A deleted Account.lua is written again, and only that file.
  ino_t toc = inode(g.file(kTocFile)), chars = inode(g.file(kCharactersFile));
  ASSERT_EQ(::unlink(g.file(kAccountFile).c_str()), 0);
  UpdateResult again = r.Update();
  EXPECT_TRUE(again.Value().changed);
  EXPECT_TRUE(Exists(g.file(kAccountFile)));
  EXPECT_EQ(inode(g.file(kTocFile)), toc);
  EXPECT_EQ(inode(g.file(kCharactersFile)), chars);

  // Touched with the same bytes: rebuilt, nothing written.
  SetModTime(saved, At(1700000100));
  UpdateResult touched = r.Update();
  EXPECT_FALSE(touched.Err());
  EXPECT_FALSE(touched.Value().changed);

  // The parse is kept per path by size and time: new bytes of the same size under the same
  // time are not read again, even when something else makes the build run.
  testsupport::WriteFile(saved, "OstrelDB = { [\"owner\"] = \"A2\" }\n");
  SetModTime(saved, At(1700000100));
  g.c.Character("A", "Realm", "Newer");
  UpdateResult cached = r.Update();
  EXPECT_FALSE(cached.Value().changed);
  EXPECT_NE(ReadFile(g.file(kAccountFile)).find("\"A1\""), std::string::npos);
  // A new time makes it count.
  SetModTime(saved, At(1700000200));
  UpdateResult fresh = r.Update();
  EXPECT_TRUE(fresh.Value().changed);
  EXPECT_NE(ReadFile(g.file(kAccountFile)).find("\"A2\""), std::string::npos);

  // A new process writes all four files once.
  Restorer other(g.c.Dir());
  ino_t restoreLua = inode(g.file(kRestoreFile));
  EXPECT_TRUE(other.Update().Value().changed);
  EXPECT_NE(inode(g.file(kRestoreFile)), restoreLua);
  EXPECT_FALSE(other.Update().Value().changed);
  // No temporary file is left behind.
  EXPECT_EQ(testsupport::List(g.folder()).size(), 4u);
}

// The addon's folder removed while an Update builds (the player deleting it): the build is
// written into the folder made again, and the Update doesn't fail.
TEST(RestoreAddon, AFolderRemovedDuringTheBuildIsMadeAgain) {
  Game g;
  g.c.SavedFile("A", "OstrelDB = { [\"n\"] = 1 }\n");
  Restorer r(g.c.Dir());
  ASSERT_FALSE(r.Update().Err());
  g.c.SavedFile("A", "OstrelDB = { [\"n\"] = 22 }\n");
  detail::restorerAccess::AfterBuild(r, [&] { testsupport::RemoveAll(g.folder()); });
  UpdateResult u = r.Update();
  ASSERT_FALSE(u.Err()) << u.Err()->Text();
  EXPECT_TRUE(u.Value().changed);
  EXPECT_EQ(testsupport::List(g.folder()).size(), 4u);
  EXPECT_NE(ReadFile(g.file(kAccountFile)).find("22"), std::string::npos);
}

TEST(RestoreAddon, FailedWriteIsRetried) {
  Game g;
  g.c.SavedFile("A", "OstrelDB = {}\n");
  testsupport::WriteFile(g.folder(), "a file where the folder belongs");
  Restorer r(g.c.Dir());
  UpdateResult u = r.Update();
  ASSERT_TRUE(u.Err());
  EXPECT_FALSE(u.Value().changed);
  EXPECT_EQ(u.Value().report.Accounts, 1);  // the new build's counts
  ASSERT_EQ(::unlink(g.folder().c_str()), 0);
  UpdateResult retry = r.Update();
  ASSERT_FALSE(retry.Err());
  EXPECT_TRUE(retry.Value().changed);
  EXPECT_EQ(testsupport::List(g.folder()).size(), 4u);

  Restorer none("");
  EXPECT_TRUE(none.Update().Err());
}

// In a game folder others can write, a link of another user on the way to the addon's files
// (AddOns, the addon's folder, or one of its files) leads to files of the player's: Update writes
// nothing there and fails with the link named, whether or not it wrote the folder before. The
// same link of the player's own is followed.
TEST(RestoreAddon, LinksOfAnotherUserAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  struct Case {
    const char* link;    // the part of the way that is a link, below Interface
    const char* target;  // what it leads to, below the player's folder
    bool builtBefore;    // whether a build was written to the real folder first
  } cases[] = {
      {"AddOns", "AddOns", false},
      {"AddOns/!!OstrelRestore", "mine", false},
      {"AddOns/!!OstrelRestore", "mine", true},
      {"AddOns/!!OstrelRestore/Account.lua", "mine/Account.lua", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Game g;
    g.c.SavedFile("A", "OstrelDB = { [\"owner\"] = \"A1\" }\n");
    TempDir player;
    for (const char* dir : {"AddOns/!!OstrelRestore", "mine"})
      for (std::string_view name : {kTocFile, kRestoreFile, kAccountFile, kCharactersFile})
        testsupport::WriteFile(player.Join(std::string(dir) + "/" + std::string(name)),
                               "the player's\n");
    // The served addon stays where the scan looks for it.
    testsupport::MakeDir(player.Join("AddOns/OstrelHollowmere"));
    Restorer r(g.c.Dir());
    if (c.builtBefore) {
      ASSERT_FALSE(r.Update().Err());
    }
    const std::string link = g.c.Path(std::string("Interface/") + c.link);
    testsupport::RemoveAll(link);
    ASSERT_EQ(::symlink(player.Join(c.target).c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

    for (int i = 0; i < 2; ++i) {
      UpdateResult u = r.Update();
      ASSERT_TRUE(u.Err());
      EXPECT_FALSE(u.Value().changed);
      EXPECT_TRUE(base::Is(*u.Err(), base::ErrForeignLink));
      EXPECT_EQ(u.Err()->Text(),
                link + " is a symbolic link of another user (uid 65534); not following it");
    }
    for (const char* dir : {"AddOns/!!OstrelRestore", "mine"})
      for (std::string_view name : {kTocFile, kRestoreFile, kAccountFile, kCharactersFile})
        EXPECT_EQ(ReadFile(player.Join(std::string(dir) + "/" + std::string(name))),
                  "the player's\n");

    ASSERT_EQ(::lchown(link.c_str(), ::geteuid(), ::getegid()), 0);
    UpdateResult own = r.Update();
    ASSERT_FALSE(own.Err()) << own.Err()->Text();
    EXPECT_NE(ReadFile(g.file(kAccountFile)).find("\"A1\""), std::string::npos);

    // The same link of the player's in a folder others may write: any of them may have moved it
    // there (Wine makes such links), so it is not followed, and what it leads to stays as it is
    // (a file's link is replaced by the file written, as any link in a file's place is).
    const std::string account = ReadFile(player.Join(std::string(c.target).starts_with("mine")
                                                         ? "mine/Account.lua"
                                                         : "AddOns/!!OstrelRestore/Account.lua"));
    g.c.SavedFile("A", "OstrelDB = { [\"owner\"] = \"A2\" }\n");
    ASSERT_EQ(::chmod(base::DirName(link).c_str(), 0775), 0);
    UpdateResult moved = r.Update();
    if (std::string_view(c.link).ends_with(".lua")) {
      ASSERT_FALSE(moved.Err()) << moved.Err()->Text();
      struct stat st{};
      ASSERT_EQ(::lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_NE(ReadFile(link).find("\"A2\""), std::string::npos);
    } else {
      ASSERT_TRUE(moved.Err());
      EXPECT_TRUE(base::Is(*moved.Err(), base::ErrForeignLink));
      EXPECT_EQ(moved.Err()->Text(),
                link + " is a symbolic link in a folder other users may write; not following it");
    }
    EXPECT_EQ(ReadFile(player.Join(std::string(c.target).starts_with("mine")
                                       ? "mine/Account.lua"
                                       : "AddOns/!!OstrelRestore/Account.lua")),
              account);
  }
}

TEST(RestoreAddon, WatchFoldersNameWhatTheScanLooksAt) {
  Game g;
  g.c.SavedFile("ACC", "OstrelDB = {}\n");
  g.c.CharacterSavedFile("ACC", "Realm", "Bob", "OstrelCharDB = {}\n");
  g.c.Character("ACC", "Realm", "Ann");
  g.c.Character("BCC", "Other", "Cid");
  testsupport::MakeDir(g.c.Path("WTF/Account/SavedVariables"));  // never an account
  Restorer r(g.c.Dir());
  EXPECT_TRUE(r.WatchFolders().empty());
  ASSERT_FALSE(r.Update().Err());
  const std::string& d = g.c.Dir();
  const std::string acc = d + "/WTF/Account/ACC", bcc = d + "/WTF/Account/BCC";
  EXPECT_EQ(r.WatchFolders(),
            (std::vector<std::string>{
                d, d + "/Interface", d + "/Interface/AddOns", g.folder(), d + "/WTF",
                d + "/WTF/Account", acc, acc + "/SavedVariables", acc + "/Realm",
                acc + "/Realm/Ann", acc + "/Realm/Ann/SavedVariables", acc + "/Realm/Bob",
                acc + "/Realm/Bob/SavedVariables", bcc, bcc + "/SavedVariables", bcc + "/Other",
                bcc + "/Other/Cid", bcc + "/Other/Cid/SavedVariables"}));
  // Each folder's parent comes before it (so a folder not there is seen when it is made).
  const auto& folders = r.WatchFolders();
  for (size_t i = 1; i < folders.size(); ++i) {
    std::string parent = folders[i].substr(0, folders[i].rfind('/'));
    EXPECT_NE(std::find(folders.begin(), folders.begin() + i, parent), folders.begin() + i)
        << folders[i];
  }
}

// Every change that makes Update write shows first as a change of an entry (a file or folder
// made, written, removed) directly inside one of the folders the Update before it named.
TEST(RestoreAddon, WatchFoldersCoverEveryChangeThatMatters) {
  struct Case {
    const char* what;
    bool withWtf;                              // the tree below is there before the change
    std::function<std::string(Game&)> change;  // makes the change; returns the entry touched
  } cases[] = {
      // (The new texts differ in size: two writes may fall within one tick of the file times.)
      {"account saved file rewritten", true,
       [](Game& g) { return g.c.SavedFile("ACC", "OstrelDB = { [\"n\"] = 22 }\n"); }},
      {"character saved file rewritten", true,
       [](Game& g) {
         return g.c.CharacterSavedFile("ACC", "Realm", "Bob", "OstrelCharDB = { 1 }\n");
       }},
      {"new character with a saved file", true,
       [](Game& g) {
         g.c.CharacterSavedFile("ACC", "Realm", "Cid", "OstrelCharDB = {}\n");
         return g.c.Path("WTF/Account/ACC/Realm/Cid");
       }},
      {"saved file of a character that had none", true,
       [](Game& g) {
         g.c.CharacterSavedFile("ACC", "Realm", "Ann", "OstrelCharDB = {}\n");
         return g.c.Path("WTF/Account/ACC/Realm/Ann/SavedVariables");
       }},
      {"new realm", true,
       [](Game& g) {
         g.c.CharacterSavedFile("ACC", "Far", "Dan", "OstrelCharDB = {}\n");
         return g.c.Path("WTF/Account/ACC/Far");
       }},
      {"new account", true,
       [](Game& g) {
         g.c.SavedFile("NEW", "OstrelDB = {}\n");
         return g.c.Path("WTF/Account/NEW");
       }},
      {"account saved file removed", true,
       [](Game& g) {
         std::string p = g.c.Path("WTF/Account/ACC/SavedVariables/OstrelHollowmere.lua");
         testsupport::RemoveAll(p);
         return p;
       }},
      {"main addon removed", true,
       [](Game& g) {
         std::string p = g.c.Path("Interface/AddOns/OstrelHollowmere");
         testsupport::RemoveAll(p);
         return p;
       }},
      {"restore addon file deleted", true,
       [](Game& g) {
         std::string p = g.file(kCharactersFile);
         testsupport::RemoveAll(p);
         return p;
       }},
      {"restore addon folder deleted", true,
       [](Game& g) {
         testsupport::RemoveAll(g.folder());
         return g.folder();
       }},
      {"first saved file of a game folder without WTF", false,
       [](Game& g) {
         g.c.SavedFile("ACC", "OstrelDB = {}\n");
         return g.c.Path("WTF");
       }},
  };
  for (const Case& c : cases) {
    Game g;
    if (c.withWtf) {
      g.c.SavedFile("ACC", "OstrelDB = { [\"n\"] = 1 }\n");
      g.c.CharacterSavedFile("ACC", "Realm", "Bob", "OstrelCharDB = {}\n");
      g.c.Character("ACC", "Realm", "Ann");
    }
    Restorer r(g.c.Dir());
    ASSERT_FALSE(r.Update().Err()) << c.what;
    std::vector<std::string> before = r.WatchFolders();
    std::string entry = c.change(g);
    std::string parent = entry.substr(0, entry.rfind('/'));
    EXPECT_NE(std::find(before.begin(), before.end(), parent), before.end())
        << c.what << ": " << parent;
    UpdateResult u = r.Update();
    ASSERT_FALSE(u.Err()) << c.what;
    EXPECT_TRUE(u.Value().changed) << c.what;
  }
}

// A player's folders in other cases (a folder copied from Windows, made by hand): found as the
// game under Wine finds them. The restore addon is built for the account and written into the
// player's "interface/Addons", and no folder is made beside any of theirs.
TEST(RestoreAddon, FoldersInAnotherCaseAreTheGamesOwn) {
  TempDir tmp;
  GameFolder wow(tmp.Join("World of Warcraft"));
  Client c = wow.AddClient("_razariz_", {"interface", "wtf", "Data"});
  testsupport::MakeDir(c.Path("interface/Addons/ostrelhollowmere"));
  testsupport::WriteFile(c.Path("wtf/account/ACC/savedvariables/OstrelHollowmere.lua"),
                         "OstrelDB = { [\"owner\"] = \"ACC\" }\n");
  testsupport::WriteFile(c.Path("wtf/account/ACC/Realm/Bob/SAVEDVARIABLES/ostrelhollowmere.lua"),
                         "OstrelCharDB = { [\"who\"] = \"Bob\" }\n");
  testsupport::MakeDir(c.Path("wtf/account/savedvariables"));  // never an account
  Restorer r(c.Dir());
  UpdateResult u = r.Update();
  ASSERT_FALSE(u.Err()) << u.Err()->Text();
  EXPECT_EQ(u.Value().report, (Report{.Accounts = 1, .Characters = 1, .Files = 2, .Skipped = {}}));
  const std::string folder = c.Path("interface/Addons/!!OstrelRestore");
  EXPECT_EQ(
      ReadFile(folder + "/Account.lua"),
      kHeader + "\n-- ACC\ndo\n" + block("OstrelDB", "{\n[\"owner\"] = \"ACC\",\n}") + "end\n");
  EXPECT_NE(ReadFile(folder + "/Characters.lua").find("\"Bob\""), std::string::npos);
  EXPECT_EQ(testsupport::List(c.Dir()), (std::vector<std::string>{"Data", "interface", "wtf"}));
  EXPECT_EQ(testsupport::List(c.Path("interface")), std::vector<std::string>{"Addons"});
  EXPECT_EQ(testsupport::List(c.Path("interface/Addons")),
            (std::vector<std::string>{"!!OstrelRestore", "ostrelhollowmere"}));
  const std::string& d = c.Dir();
  EXPECT_EQ(std::vector<std::string>(r.WatchFolders().begin(), r.WatchFolders().begin() + 8),
            (std::vector<std::string>{d, d + "/interface", d + "/interface/Addons", folder,
                                      d + "/wtf", d + "/wtf/account", d + "/wtf/account/ACC",
                                      d + "/wtf/account/ACC/savedvariables"}));
  // A second run changes nothing; a file of ours in another case is written where it is.
  EXPECT_FALSE(r.Update().Value().changed);
  ASSERT_EQ(::rename((folder + "/Account.lua").c_str(), (folder + "/account.lua").c_str()), 0);
  Restorer next(c.Dir());
  ASSERT_FALSE(next.Update().Err());
  EXPECT_EQ(testsupport::List(folder),
            (std::vector<std::string>{"!!OstrelRestore.toc", "Characters.lua", "Restore.lua",
                                      "account.lua"}));
}

// A saved file that is there but can't be read (cut short by a game that crashed while saving,
// a folder in its place) keeps the copy the restore addon exists to put back, in this process and
// in the next one, with the reason named; the copy goes with the file, and a file that reads
// again is copied anew.
TEST(RestoreAddon, ASavedFileThatCantBeReadKeepsItsLastGoodCopy) {
  Game g;
  const std::string good = "OstrelDB = { [\"owner\"] = \"A1\", [\"n\"] = 12345 }\n";
  const std::string saved = g.c.SavedFile("A", good);
  const std::string charSaved =
      g.c.CharacterSavedFile("A", "R", "Bob", "OstrelCharDB = { [\"who\"] = \"Bob\" }\n");
  g.c.SavedFile("B", "OstrelDB = { [\"owner\"] = \"B\" }\n");
  g.c.Character("B", "R", "Cid");
  Restorer r(g.c.Dir());
  ASSERT_FALSE(r.Update().Err());
  const std::string account = ReadFile(g.file(kAccountFile));
  const std::string characters = ReadFile(g.file(kCharactersFile));
  ASSERT_NE(account.find("\"A1\""), std::string::npos) << account;

  // Cut short.
  testsupport::WriteFile(saved, good.substr(0, good.size() / 2));
  testsupport::WriteFile(charSaved, "OstrelCharDB = { [\"who\"");
  UpdateResult cut = r.Update();
  ASSERT_FALSE(cut.Err());
  EXPECT_EQ(cut.Value().report.Accounts, 2);
  EXPECT_EQ(cut.Value().report.Characters, 1);
  EXPECT_EQ(cut.Value().report.Files, 3);
  ASSERT_EQ(cut.Value().report.Skipped.size(), 2u) << testing::PrintToString(cut.Value().report);
  EXPECT_TRUE(cut.Value().report.Skipped[0].starts_with(saved + ": line 1: "))
      << cut.Value().report.Skipped[0];
  EXPECT_TRUE(cut.Value().report.Skipped[0].ends_with("; its last good copy is kept"))
      << cut.Value().report.Skipped[0];
  EXPECT_TRUE(cut.Value().report.Skipped[1].starts_with(charSaved + ": "));
  EXPECT_EQ(ReadFile(g.file(kAccountFile)), account);
  EXPECT_EQ(ReadFile(g.file(kCharactersFile)), characters);

  // The next process knows the copy only from the files in place.
  for (int i = 0; i < 2; ++i) {
    Restorer next(g.c.Dir());
    UpdateResult u = next.Update();
    ASSERT_FALSE(u.Err());
    EXPECT_EQ(u.Value().report, cut.Value().report);
    EXPECT_EQ(ReadFile(g.file(kAccountFile)), account);
    EXPECT_EQ(ReadFile(g.file(kCharactersFile)), characters);
  }

  // A folder in the file's place (as another user's folder would stand there): the copy stays.
  testsupport::RemoveAll(saved);
  testsupport::MakeDir(saved);
  for (Restorer* p : {&r, static_cast<Restorer*>(nullptr)}) {
    Restorer fresh(g.c.Dir());
    Restorer& which = p ? *p : fresh;
    UpdateResult u = which.Update();
    ASSERT_FALSE(u.Err());
    EXPECT_EQ(u.Value().report.Accounts, 2);
    ASSERT_FALSE(u.Value().report.Skipped.empty());
    // The file's path, ": " and the error's text.
    EXPECT_EQ(
        u.Value().report.Skipped[0],
        saved + ": " + saved + " is not a regular file (a folder); its last good copy is kept");
    EXPECT_EQ(ReadFile(g.file(kAccountFile)), account);
  }

  // Readable again: its new bytes.
  testsupport::RemoveAll(saved);
  testsupport::WriteFile(saved, "OstrelDB = { [\"owner\"] = \"A2\" }\n");
  testsupport::WriteFile(charSaved, "OstrelCharDB = { [\"who\"] = \"Bob2\" }\n");
  UpdateResult again = r.Update();
  ASSERT_FALSE(again.Err());
  EXPECT_TRUE(again.Value().report.Skipped.empty());
  EXPECT_NE(ReadFile(g.file(kAccountFile)).find("\"A2\""), std::string::npos);
  EXPECT_EQ(ReadFile(g.file(kAccountFile)).find("\"A1\""), std::string::npos);

  // Removed: the copy goes with it; a file that then comes back unreadable has none.
  testsupport::RemoveAll(saved);
  ASSERT_FALSE(r.Update().Err());
  EXPECT_EQ(ReadFile(g.file(kAccountFile)).find("\"A2\""), std::string::npos);
  testsupport::MakeDir(saved);
  UpdateResult gone = r.Update();
  ASSERT_FALSE(gone.Err());
  EXPECT_EQ(ReadFile(g.file(kAccountFile)).find("\"A2\""), std::string::npos);
  EXPECT_EQ(gone.Value().report.Accounts, 1);  // B's alone: a folder without a copy is nothing
}

// Another user's link in the saved file's place, in its SavedVariables folder's or in its
// account folder's, is never read; the copy of the file the player had stays.
TEST(RestoreAddon, AnotherUsersLinkInASavedFilesPlaceKeepsTheCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  for (const char* where : {"file", "folder", "account"}) {
    SCOPED_TRACE(where);
    Game g;
    const std::string saved = g.c.SavedFile("A", "OstrelDB = { [\"owner\"] = \"A1\" }\n");
    TempDir theirs;
    testsupport::WriteFile(theirs.Join("SavedVariables/OstrelHollowmere.lua"),
                           "OstrelDB = { [\"owner\"] = \"planted\" }\n");
    Restorer r(g.c.Dir());
    ASSERT_FALSE(r.Update().Err());
    const std::string account = ReadFile(g.file(kAccountFile));
    const std::string_view w = where;
    const std::string link = w == "file"     ? saved
                             : w == "folder" ? base::DirName(saved)
                                             : base::DirName(base::DirName(saved));
    testsupport::RemoveAll(link);
    const std::string target = w == "file"     ? theirs.Join("SavedVariables/OstrelHollowmere.lua")
                               : w == "folder" ? theirs.Join("SavedVariables")
                                               : theirs.Path();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    for (Restorer* p : {&r, static_cast<Restorer*>(nullptr)}) {
      Restorer fresh(g.c.Dir());
      UpdateResult u = (p ? *p : fresh).Update();
      ASSERT_FALSE(u.Err()) << u.Err()->Text();
      ASSERT_EQ(u.Value().report.Skipped.size(), 1u);
      EXPECT_EQ(u.Value().report.Skipped[0],
                saved + ": " + link +
                    " is a symbolic link of another user (uid 65534); not following it; its "
                    "last good copy is kept");
      EXPECT_EQ(ReadFile(g.file(kAccountFile)), account);
    }
  }
}

// While the addon's folder is swapped, as fast as another thread can, with another user's link
// to a private folder of the player's and back (renameat2's exchange), every build lands in the
// real folder or fails: the private folder is never touched, and the real one holds only the
// addon's files. A saved file that changes each round makes each round a write; the number of
// rounds bounds the run.
TEST(RestoreAddon, ASwappedFolderNeverTakesAWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  Game g;
  const std::string saved = g.c.SavedFile("A", "OstrelDB = { [\"n\"] = 0 }\n");
  Restorer r(g.c.Dir());
  ASSERT_FALSE(r.Update().Err());
  TempDir player;
  const std::string secret = player.Join("private");
  for (std::string_view name : {kTocFile, kRestoreFile, kAccountFile, kCharactersFile})
    testsupport::WriteFile(secret + "/" + std::string(name), "the player's\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  const std::string swap = g.c.Path("Interface/AddOns/swap");
  ASSERT_EQ(::symlink(secret.c_str(), swap.c_str()), 0);
  ASSERT_EQ(::lchown(swap.c_str(), 65534, 65534), 0);
  auto look = [&] {
    std::vector<std::string> out;
    for (const std::string& n : testsupport::List(secret))
      out.push_back(n + " " + std::to_string(testsupport::FileMode(secret + "/" + n)) + " " +
                    ReadFile(secret + "/" + n));
    return out;
  };
  const std::vector<std::string> before = look();

  const std::string dir = g.folder();
  testsupport::Swapper swapper(dir, swap);
  int written = 0;
  for (int i = 1; i <= 200; ++i) {
    testsupport::WriteFile(saved, "OstrelDB = { [\"n\"] = " + std::to_string(i * 1000) + " }\n");
    if (!r.Update().Err()) ++written;
  }
  const int64_t swaps = swapper.Stop();
  EXPECT_EQ(look(), before);
  EXPECT_EQ(testsupport::List(dir), (std::vector<std::string>{"!!OstrelRestore.toc", "Account.lua",
                                                              "Characters.lua", "Restore.lua"}));
  EXPECT_GT(written, 0);
  EXPECT_GT(swaps, 0);
}

// A saved file is read in the folder it was found in: an account's SavedVariables swapped with
// another user's link to a private folder of the player's, back and forth while the restore addon
// is built, never has the private file read into the build.
TEST(RestoreAddon, ASwappedSavedVariablesFolderIsNeverReadThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  Game g;
  const std::string saved = g.c.SavedFile("A", "OstrelDB = { [\"n\"] = 0 }\n");
  const std::string sv = base::DirName(saved);
  TempDir player;
  const std::string secret = player.Join("private");
  testsupport::WriteFile(secret + saved.substr(saved.rfind('/')),
                         "OstrelDB = { [\"n\"] = \"the player's secret\" }\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  const std::string swap = base::DirName(sv) + "/swap";
  ASSERT_EQ(::symlink(secret.c_str(), swap.c_str()), 0);
  ASSERT_EQ(::lchown(swap.c_str(), 65534, 65534), 0);

  testsupport::Swapper swapper(sv, swap);
  int built = 0;
  for (int i = 0; i < 300; ++i) {
    Restorer r(g.c.Dir());  // a new one each time: nothing known from an earlier read
    if (r.Update().Err()) continue;
    const std::string account = ReadFile(g.file(kAccountFile));
    ASSERT_EQ(account.find("secret"), std::string::npos) << account;
    if (account.find("[\"n\"] = 0") != std::string::npos) ++built;
  }
  const int64_t swaps = swapper.Stop();
  EXPECT_GT(built, 0);
  EXPECT_GT(swaps, 0);
}

}  // namespace
}  // namespace ostrel::restore
