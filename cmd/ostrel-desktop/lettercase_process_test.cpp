// The program as a process in a game folder whose folders have another letter case than the
// game's own spelling (a player's "Interface/Addons", a "wtf" folder copied from Windows): the
// game under Wine takes them for its own, and so does a -once pass, which sends, writes and
// builds what it does in a folder of the game's spelling and makes no folder beside them. Where
// two entries differ only in case, the pass uses the one Wine uses and says so once per run.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/ascii.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::cmd {
namespace {

using namespace proctest;

constexpr char kTwinWarning[] = "differ only in letter case";

// Every entry under root by its path inside it: folders as "/", links as "-> link", files as
// their modification time and bytes (a file written again with the same bytes shows too). Links
// are not followed.
std::map<std::string, std::string> tree(const std::string& root, const std::string& rel = "") {
  std::map<std::string, std::string> out;
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : testsupport::List(dir)) {
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + sub;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[sub] = "/";
      out.merge(tree(root, sub));
    } else if (S_ISLNK(st.st_mode)) {
      out[sub] = "-> link";
    } else {
      out[sub] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                 " " + testsupport::ReadFile(path);
    }
  }
  return out;
}

// What differs between two trees, one entry a line: "new", "gone" or "changed" and its path.
std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, what] : after) {
    auto was = before.find(path);
    if (was == before.end())
      out.push_back("new " + path);
    else if (was->second != what)
      out.push_back("changed " + path);
  }
  for (const auto& [path, what] : before)
    if (!after.contains(path)) out.push_back("gone " + path);
  return out;
}

// The folders of a tree.
std::set<std::string> foldersOf(const std::map<std::string, std::string>& t) {
  std::set<std::string> out;
  for (const auto& [path, what] : t)
    if (what == "/") out.insert(path);
  return out;
}

// The files of a tree under a folder of it, by their path inside that folder, with their bytes.
std::map<std::string, std::string> filesUnder(const std::map<std::string, std::string>& t,
                                              const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [path, what] : t)
    if (path.starts_with(folder + "/") && what != "/")
      out[path.substr(folder.size() + 1)] = what.substr(what.find(' ') + 1);
  return out;
}

// Pairs of paths that differ only in letter case.
std::vector<std::string> caseTwins(const std::map<std::string, std::string>& t) {
  std::vector<std::string> out;
  for (auto a = t.begin(); a != t.end(); ++a)
    for (auto b = std::next(a); b != t.end(); ++b)
      if (base::EqualFoldASCII(a->first, b->first)) out.push_back(a->first + " beside " + b->first);
  return out;
}

void moveTo(const std::string& game, const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename((game + "/" + from).c_str(), (game + "/" + to).c_str()), 0)
      << from << " -> " << to;
}

// The restore addon's line of a -once run's output.
std::string restoreLine(const std::string& out) {
  const size_t at = out.find("restore: ");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// The lines of a run's log that say two entries differ only in case.
std::vector<std::string> twinWarnings(const std::string& err) {
  std::vector<std::string> out;
  for (size_t at = err.find(kTwinWarning); at != std::string::npos;
       at = err.find(kTwinWarning, at + 1)) {
    const size_t start = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
    out.push_back(err.substr(start, err.find('\n', at) - start));
  }
  return out;
}

// The IDs of the records the devserver holds ("Name Realm:sequence"), sorted.
std::vector<std::string> heldIDs(devserver::Server& s) {
  std::vector<std::string> out;
  for (const devserver::KeyRecords& k : s.RecordsByKey())
    out.insert(out.end(), k.ids.begin(), k.ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Those made from the combat log's deaths: their sequence numbers are the deaths' Unix
// milliseconds times ten; those of the saved file and of General.log are small.
size_t deathsAmong(const std::vector<std::string>& ids) {
  return size_t(std::count_if(ids.begin(), ids.end(), [](const std::string& id) {
    return id.substr(id.rfind(':') + 1).size() >= 13;
  }));
}

gengamedir::Options folderOptions() {
  gengamedir::Options o;
  o.accounts = 1;
  o.records = 20;
  o.combatlog = 1 << 20;  // the deaths
  o.generalLog = 300;     // live records
  return o;
}

// The game folder with Interface/Addons, wtf/Account/<account>/savedvariables (and a
// character's savedvariables) and logs: a -once run sends what the same folder in the game's
// spelling sends (the saved file's records, the live records and the combat log's deaths, by
// ID), writes the link and restore addons among the player's addons in Interface/Addons, builds
// the restore addon for the account as in the other folder, and makes no folder beside any of
// the player's; a second run sends nothing, makes and removes nothing, and leaves every file but
// our addons' own as it was.
TEST(LetterCase, AGameFolderOfAnotherCaseIsTheGamesOwn) {
  // The same folder in the game's own spelling: what a run sends and builds there.
  World ref(folderOptions());
  Ran refRun = run(ref.flags({"-once"}));
  ASSERT_EQ(refRun.status, 0) << refRun.err;
  const std::vector<std::string> refIDs = heldIDs(ref.server());
  ASSERT_GT(deathsAmong(refIDs), 0u);
  ASSERT_GT(refIDs.size() - deathsAmong(refIDs), 20u);  // the saved file's records and live ones
  ASSERT_TRUE(hasLine(refRun.out, "restore: 1 account(s)")) << refRun.out;
  const auto refRestore = filesUnder(tree(ref.game()), "Interface/AddOns/!!OstrelRestore");
  ASSERT_TRUE(refRestore.contains("Account.lua"));

  World w(folderOptions());
  const std::string game = w.game();
  const std::string account = "wtf/Account/ACCOUNT1";
  moveTo(game, "Interface/AddOns", "Interface/Addons");
  moveTo(game, "WTF", "wtf");
  moveTo(game, account + "/SavedVariables", account + "/savedvariables");
  std::string character;  // a character's saved-files folder
  for (const auto& [path, what] : tree(game))
    if (path.starts_with(account + "/") && path.ends_with("/SavedVariables")) character = path;
  ASSERT_NE(character, "");
  moveTo(game, character, character.substr(0, character.rfind('/')) + "/savedvariables");
  moveTo(game, "Logs", "logs");
  testsupport::MakeDir(game + "/Interface/Addons/SomeonesAddon");  // another of the player's
  const auto before = tree(game);

  Ran one = run(w.flags({"-once"}));
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(passOf(one.out).sent, passOf(refRun.out).sent) << one.out;
  EXPECT_EQ(heldIDs(w.server()), refIDs) << one.err;
  EXPECT_EQ(restoreLine(one.out), restoreLine(refRun.out)) << one.out;
  EXPECT_EQ(twinWarnings(one.err), std::vector<std::string>{});

  // Our addons among the player's; no folder anywhere but theirs and what lies in them.
  const auto after = tree(game);
  for (const char* addon : {"OstrelHollowmere", "SomeonesAddon", "!!OstrelLink", "!!OstrelRestore"})
    EXPECT_EQ(after.count(std::string("Interface/Addons/") + addon), 1u) << addon;
  EXPECT_TRUE(after.contains("Interface/Addons/!!OstrelLink/!!OstrelLink.toc"));
  EXPECT_EQ(filesUnder(after, "Interface/Addons/!!OstrelRestore"), refRestore);
  EXPECT_EQ(caseTwins(after), std::vector<std::string>{});
  for (const std::string& f : foldersOf(after)) {
    if (foldersOf(before).contains(f)) continue;
    EXPECT_TRUE(f.starts_with("Interface/Addons/!!OstrelLink") ||
                f.starts_with("Interface/Addons/!!OstrelRestore"))
        << "new folder " << f;
  }
  for (const auto& [path, what] : before) EXPECT_TRUE(after.contains(path)) << path << " is gone";

  Ran two = run(w.flags({"-once"}));
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(passOf(two.out).sent, 0) << two.out;
  EXPECT_EQ(heldIDs(w.server()), refIDs);
  // The link addon's files carry each pass's link code and time, and the restore addon is
  // written again with the same bytes, as in a folder of the game's own spelling; nothing else
  // is new, gone or touched.
  const auto again = tree(game);
  std::vector<std::string> changed = changes(after, again);
  std::erase_if(changed, [](const std::string& c) {
    return c.starts_with("changed Interface/Addons/!!OstrelLink/") ||
           c.starts_with("changed Interface/Addons/!!OstrelRestore/");
  });
  EXPECT_EQ(changed, std::vector<std::string>{}) << two.err;
  EXPECT_EQ(filesUnder(again, "Interface/Addons/!!OstrelRestore"), refRestore);
}

// The names of a folder in the order its listing gives them, as Wine meets them.
std::vector<std::string> listingOrder(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const struct dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
      out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// Two entries of one folder that differ only in case: each run uses the one the game uses (Wine
// takes the exact name first, else the first of the folder's listing), every reader and writer
// the same one, writes nothing in the other, and logs one warning naming both, used first.
TEST(LetterCase, TwoEntriesOfOneNameInTwoCasesAreSaidOncePerRun) {
  struct Case {
    std::string used, other;  // paths inside the game folder; used empty: the listing decides
    std::string file;         // a file made in other, as the player's
  };
  const std::vector<Case> cases = {
      {"Interface/AddOns", "Interface/Addons", "SomeonesAddon/SomeonesAddon.toc"},
      {"WTF/Account/ACCOUNT1/SavedVariables", "WTF/Account/ACCOUNT1/savedvariables",
       "OstrelHollowmere.lua"},
      {"WTF", "wtf", "Account/ACCOUNT1/SavedVariables/OstrelHollowmere.lua"},
      {"Logs", "logs", "WoWCombatLog-121526_100000.txt"},
      // Neither in the game's spelling, the main addon in both (Interface/Addons and the other).
      {"", "Interface/addons", "OstrelHollowmere/OstrelHollowmere.toc"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.other);
    World w(1, 5);
    const std::string game = w.game();
    if (c.used.empty()) {
      moveTo(game, "Interface/AddOns", "Interface/Addons");
      testsupport::WriteFile(game + "/" + c.other + "/" + c.file, "OstrelDB = {}\n");
      for (const std::string& name : listingOrder(game + "/Interface"))
        if (base::EqualFoldASCII(name, "AddOns")) {
          if (c.used.empty())
            c.used = "Interface/" + name;
          else
            c.other = "Interface/" + name;
        }
    } else {
      testsupport::WriteFile(game + "/" + c.other + "/" + c.file, "OstrelDB = {}\n");
    }
    const std::string addons = c.used.starts_with("Interface/") ? c.used : "Interface/AddOns";
    const auto other = tree(game + "/" + c.other);
    const std::string want = "used=" + base::LogValue(game + "/" + c.used) +
                             " other=" + base::LogValue(game + "/" + c.other);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      Ran r = run(w.flags({"-once"}));
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(hasLine(r.out, i == 0 ? "files read 1, sent 5" : "files read 1, sent 0"))
          << r.out;
      EXPECT_TRUE(hasLine(r.out, "restore: 1 account(s)")) << r.out;
      const std::vector<std::string> warned = twinWarnings(r.err);
      ASSERT_EQ(warned.size(), 1u) << r.err;
      EXPECT_TRUE(hasLine(warned[0], "level=WARN")) << warned[0];
      EXPECT_TRUE(hasLine(warned[0], want)) << warned[0] << "\nwant " << want;
      EXPECT_EQ(changes(other, tree(game + "/" + c.other)), std::vector<std::string>{});
    }
    EXPECT_EQ(w.marks("ACCOUNT1"), 5u);
    EXPECT_TRUE(testsupport::Exists(game + "/" + addons + "/!!OstrelLink/Links.lua"));
    EXPECT_TRUE(testsupport::Exists(game + "/" + addons + "/!!OstrelRestore/Account.lua"));
  }
}

}  // namespace
}  // namespace ostrel::cmd
