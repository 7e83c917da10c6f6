// Paths inside the client folder found as the game under Wine finds them, and the account
// listing, the characters and the game-folder check over folders of another letter case.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/entrycase.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::wowpath {
namespace {

using testsupport::At;
using testsupport::MakeDir;
using testsupport::SetModTime;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr uid_t kOtherUser = 65534;  // nobody

bool hasTwin(const std::vector<base::CaseTwin>& twins, const std::string& used,
             const std::string& other) {
  return std::any_of(twins.begin(), twins.end(),
                     [&](const base::CaseTwin& t) { return t.used == used && t.other == other; });
}

TEST(WowGamePath, EachPartFoundAsTheGameFindsIt) {
  base::TakeNewCaseTwins();  // what other tests noted
  TempDir tmp;
  const std::string client = MakeDir(tmp.Join("_razariz_"));
  auto at = [&](std::string_view rel) { return base::JoinPath(client, rel); };
  MakeDir(at("Interface/AddOns/MyAddon"));
  MakeDir(at("Interface/Addons/Other"));  // beside AddOns, differing only in case
  WriteFile(at("wtf/account/ACC/savedvariables/OstrelHollowmere.lua"), "OstrelDB = {}\n");
  MakeDir(at("CASE"));  // two entries, neither spelt as asked
  MakeDir(at("case"));
  WriteFile(at("logs"), "a file where the Logs folder would be");
  // The player's own link to a folder elsewhere, and links of another user.
  WriteFile(tmp.Join("elsewhere/Ship.txt"), "x");
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), at("Data").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    MakeDir(tmp.Join("private"));
    ASSERT_EQ(::symlink(tmp.Join("private").c_str(), at("Fonts").c_str()), 0);
    ASSERT_EQ(::lchown(at("Fonts").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::symlink(tmp.Join("private").c_str(), at("Interface/AddOns/Planted").c_str()), 0);
    ASSERT_EQ(::lchown(at("Interface/AddOns/Planted").c_str(), kOtherUser, kOtherUser), 0);
  }
  // Of two entries equal to "Case" without regard to case, the one the listing gives first.
  base::UniqueFd fd(::open(client.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto caseMatch = base::MatchEntry(fd.get(), "Case");
  ASSERT_TRUE(caseMatch);
  ASSERT_FALSE(caseMatch->twin.empty());

  struct Case {
    const char* name;
    std::string rel;
    std::string want;  // inside the client folder; empty with foreign: the call fails
    bool foreign = false;
  } cases[] = {
      {"exact", "wtf/account/ACC", "wtf/account/ACC"},
      {"other case", "WTF/Account/ACC/SavedVariables/OstrelHollowmere.lua",
       "wtf/account/ACC/savedvariables/OstrelHollowmere.lua"},
      {"other case in the last part", "WTF/account/acc/SAVEDVARIABLES/ostrelhollowmere.LUA",
       "wtf/account/ACC/savedvariables/OstrelHollowmere.lua"},
      {"exact beside another case", "Interface/AddOns/MyAddon", "Interface/AddOns/MyAddon"},
      {"two of another case", "Case/x.txt", caseMatch->name + "/x.txt"},
      {"none", "Screenshots", "Screenshots"},
      {"none below a found folder", "interface/AddOns/Nope/x.lua", "Interface/AddOns/Nope/x.lua"},
      {"a file where a folder is wanted", "Logs/General.log", "logs/General.log"},
      {"the player's own link", "data/ship.txt", "Data/Ship.txt"},
      {"empty and dot parts", "./Interface//AddOns/", "Interface/AddOns"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    auto got = InGameDir(client, c.rel);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want.empty() ? client : at(c.want)) << c.name;
  }
  if (root) {
    for (const char* rel : {"fonts/x.txt", "Interface/AddOns/planted"}) {
      auto got = InGameDir(client, rel);
      ASSERT_FALSE(got) << rel << " gave " << *got;
      EXPECT_TRUE(base::Is(got.error(), base::ErrForeignLink)) << got.error().Text();
    }
  }
  // A client folder that isn't there: the path as asked.
  auto missing = InGameDir(tmp.Join("missing"), "Logs/General.log");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, tmp.Join("missing/Logs/General.log"));

  // Both pairs of twins are noted, the one the game uses first.
  std::vector<base::CaseTwin> twins = base::TakeNewCaseTwins();
  EXPECT_TRUE(hasTwin(twins, at("Interface/AddOns"), at("Interface/Addons")));
  EXPECT_TRUE(hasTwin(twins, at(caseMatch->name), at(caseMatch->twin)));
}

TEST(WowGamePath, AccountsCharactersAndTheCheckInFoldersOfAnotherCase) {
  TempDir tmp;
  const std::string client = MakeDir(tmp.Join("_razariz_"));
  auto at = [&](std::string_view rel) { return base::JoinPath(client, rel); };
  MakeDir(at("interface/Addons"));
  MakeDir(at("data"));
  const std::string saved =
      WriteFile(at("wtf/account/ACC/savedvariables/ostrelhollowmere.lua"), "OstrelDB = {}\n");
  WriteFile(at("wtf/account/NOADDON/savedvariables/Other.lua"), "X = 1\n");
  const std::string bob = MakeDir(at("wtf/account/ACC/Realm/Bob-Realm"));
  SetModTime(bob, At(2000));
  // The account-wide saved files' folder in another case is no realm.
  MakeDir(at("wtf/account/ACC/savedvariables/Inner"));

  EXPECT_EQ(played(client), 3);
  EXPECT_TRUE(IsGameDir(client));
  auto files = SavedFiles(client, std::string(kSavedFile));
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files, std::vector<std::string>{saved});
  auto accounts = Accounts(client, std::string(kSavedFile));
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].Name, "ACC");
  EXPECT_EQ((*accounts)[0].SavedFile, saved);
  // The account's name too is found without regard to case.
  auto chars = CharactersPlayed(client, "acc");
  ASSERT_TRUE(chars) << chars.error().Text();
  ASSERT_EQ(chars->size(), 1u);
  EXPECT_EQ((*chars)[0].Name, "Bob Realm");
  EXPECT_EQ((*chars)[0].LastPlayed, At(2000));

  // A flavour's Config.wtf in another case dates it: the newer one wins a tie.
  {
    testsupport::GameFolder wow(tmp.Join("World of Warcraft"));
    testsupport::Client a = wow.AddClient("_razariz_");
    testsupport::Client b = wow.AddClient("_classic_beta_");
    SetModTime(WriteFile(a.Path("WTF/Config.wtf"), "x"), At(100));
    SetModTime(WriteFile(b.Path("WTF/config.WTF"), "x"), At(200));
    EXPECT_EQ(BestFlavor(wow.Root()), b.Dir());
  }
}

// The listings go below the client folder held: its path swapped for a link to a private folder
// afterwards lists nothing of that folder, and a link of the player's own in a folder others may
// write (moved there by one of them) is not followed to an account or a character.
TEST(WowGamePath, ListingsGoBelowTheHeldFolderUnderTheLinkRule) {
  TempDir tmp;
  const std::string client = MakeDir(tmp.Join("wow/_razariz_"));
  WriteFile(client + "/WTF/Account/ACC/SavedVariables/OstrelHollowmere.lua", "OstrelDB = {}\n");
  MakeDir(client + "/WTF/Account/ACC/Realm/Bob");
  const std::string secret = tmp.Join("private");
  WriteFile(secret + "/WTF/Account/HIDDEN/SavedVariables/OstrelHollowmere.lua", "OstrelDB = {}\n");
  MakeDir(secret + "/WTF/Account/HIDDEN/Realm/Hidden");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);

  auto held = base::Folder::OpenShared(client);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(::rename(client.c_str(), tmp.Join("wow/moved").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), client.c_str()), 0);
  auto names = [](const base::Result<std::vector<Account>>& got) {
    std::vector<std::string> out;
    if (got)
      for (const Account& a : *got) out.push_back(a.Name);
    return out;
  };
  EXPECT_EQ(names(Accounts(*held, std::string(kSavedFile))), std::vector<std::string>{"ACC"});
  EXPECT_EQ(Characters(*held, "ACC").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"Bob"});
  EXPECT_TRUE(Characters(*held, "HIDDEN").value_or(std::vector<std::string>{}).empty());

  // The player's own link to the private folder, put in a shared WTF/Account as an account: not
  // followed; in a folder only the player may write, the player's own link is theirs to follow.
  const std::string accounts = tmp.Join("wow/moved/WTF/Account");
  ASSERT_EQ(::chmod(accounts.c_str(), 0775), 0);
  ASSERT_EQ(::symlink((secret + "/WTF/Account/HIDDEN").c_str(), (accounts + "/LINKED").c_str()), 0);
  EXPECT_EQ(names(Accounts(*held, std::string(kSavedFile))), std::vector<std::string>{"ACC"});
  EXPECT_TRUE(Characters(*held, "LINKED").value_or(std::vector<std::string>{}).empty());
  ASSERT_EQ(::chmod(accounts.c_str(), 0755), 0);
  EXPECT_EQ(names(Accounts(*held, std::string(kSavedFile))),
            (std::vector<std::string>{"ACC", "LINKED"}));
  EXPECT_EQ(Characters(*held, "LINKED").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"Hidden"});
}

}  // namespace
}  // namespace ostrel::wowpath
