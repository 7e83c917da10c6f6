// Folders held open: ways matched as Wine matches them, the link rule, writes and removals that
// stay in the folder held whatever happens to its path meanwhile.
#include "internal/base/folder.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/entrycase.h"
#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;
using testsupport::List;
using testsupport::MakeDir;
using testsupport::TempDir;

// The owner another user of the machine has here (nobody); only root can give a link away.
constexpr uid_t kOtherUser = 65534;
bool canGiveAway() { return ::geteuid() == 0; }

void symlinkAt(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}
void giveAway(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}
struct stat lstatOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Who owns an entry of a test's folder: the player, root, or another user of the machine.
enum class who { player, root, other };

// Run as root, the player of the tables that tell the player from root is a user of their own
// (the effective user while asPlayer lives); without root, the player is the user running the
// test, and the cases that need another owner are left out.
constexpr uid_t kPlayer = 4711;
uid_t uidOf(who w) { return w == who::player ? kPlayer : w == who::root ? 0 : kOtherUser; }

// As root: everything below dir (dir too, links themselves) becomes the player's, then each of
// owners (below dir) the given owner's. Without root nothing changes: all is the player's.
void ownAll(const std::string& dir, const std::vector<std::pair<std::string, who>>& owners) {
  if (!canGiveAway()) return;
  ASSERT_EQ(::lchown(dir.c_str(), kPlayer, kPlayer), 0) << dir;
  for (const std::string& name : List(dir)) {
    const std::string path = JoinPath(dir, name);
    if (S_ISDIR(lstatOf(path).st_mode))
      ownAll(path, {});
    else
      ASSERT_EQ(::lchown(path.c_str(), kPlayer, kPlayer), 0) << path;
  }
  for (const auto& [rel, w] : owners)
    ASSERT_EQ(::lchown(JoinPath(dir, rel).c_str(), uidOf(w), uidOf(w)), 0) << rel;
}

// While it lives, the effective user is the player (run as root; otherwise nothing changes).
class asPlayer {
 public:
  asPlayer() : on_(canGiveAway()) {
    if (!on_) return;
    EXPECT_EQ(::setegid(kPlayer), 0);
    EXPECT_EQ(::seteuid(kPlayer), 0);
  }
  ~asPlayer() {
    if (!on_) return;
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
    // Changing the effective user made the process one that can't be traced or dumped.
    ::prctl(PR_SET_DUMPABLE, 1);
  }
  asPlayer(const asPlayer&) = delete;
  asPlayer& operator=(const asPlayer&) = delete;

 private:
  bool on_;
};

// While it lives, the current folder is dir: a relative way starts there.
class inFolder {
 public:
  explicit inFolder(const std::string& dir)
      : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_TRUE(back_);
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~inFolder() { EXPECT_EQ(::fchdir(back_.get()), 0); }
  inFolder(const inFolder&) = delete;
  inFolder& operator=(const inFolder&) = delete;

 private:
  UniqueFd back_;
};

// What a folder holds, all the way down, links not followed: each entry's kind, mode, owner,
// modification time and (for files) bytes. Two snapshots are equal only when nothing was
// created, changed or removed there.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : List(dir)) {
    const std::string path = JoinPath(dir, name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string what =
        fmt::format("{:o} {} {}.{}", st.st_mode, st.st_uid, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) what += " " + testsupport::ReadFile(path);
    out[name] = what;
    if (S_ISDIR(st.st_mode))
      for (auto& [sub, v] : snapshot(path)) out[name + "/" + sub] = v;
  }
  return out;
}

// Each way below a game folder, opened as Wine finds it: the names matched without regard to
// case, created in the given spelling only where none of any case is there, and a link followed
// only when the player or root owns it.
TEST(Folder, WaysAreMatchedAndOpenedByTheRules) {
  struct Case {
    const char* what;
    std::vector<std::string> folders, files;
    std::vector<std::pair<std::string, std::string>> links;  // at -> target
    std::vector<std::string> theirs;                         // links given to another user
    std::string rel;
    bool create;
    std::string path;               // the folder reached, below the game folder ("" : fails)
    std::string err;                // the error's text, with GAME for the game folder
    std::vector<std::string> made;  // folders that must exist afterwards
    std::vector<std::string> notMade;
    std::vector<std::pair<std::string, mode_t>> modes = {};  // folders' modes, set last
  };
  const std::vector<Case> cases = {
      {"the exact spelling",
       {"Interface/AddOns"},
       {},
       {},
       {},
       "Interface/AddOns",
       false,
       "Interface/AddOns",
       "",
       {},
       {}},
      {"another case",
       {"interface/Addons"},
       {},
       {},
       {},
       "Interface/AddOns",
       true,
       "interface/Addons",
       "",
       {},
       {"Interface", "interface/AddOns"}},
      {"the exact spelling beside another case",
       {"Interface/Addons", "Interface/AddOns"},
       {},
       {},
       {},
       "Interface/AddOns",
       false,
       "Interface/AddOns",
       "",
       {},
       {}},
      {"none of any case: created as asked",
       {"Interface"},
       {},
       {},
       {},
       "Interface/AddOns/!!OstrelLink",
       true,
       "Interface/AddOns/!!OstrelLink",
       "",
       {"Interface/AddOns/!!OstrelLink"},
       {}},
      {"none, not asked to create",
       {"Interface"},
       {},
       {},
       {},
       "Interface/AddOns",
       false,
       "",
       "opening GAME/Interface/AddOns: No such file or directory",
       {},
       {"Interface/AddOns"}},
      {"a file where a folder is wanted",
       {"Interface"},
       {"Interface/addons"},
       {},
       {},
       "Interface/AddOns/!!OstrelLink",
       true,
       "",
       "GAME/Interface/addons is not a folder",
       {},
       {"Interface/AddOns"}},
      {"the player's own link, followed",
       {"Interface", "elsewhere/AddOns"},
       {},
       {{"Interface/AddOns", "../elsewhere/AddOns"}},
       {},
       "Interface/AddOns/!!OstrelLink",
       true,
       "Interface/AddOns/!!OstrelLink",
       "",
       {"elsewhere/AddOns/!!OstrelLink"},
       {}},
      {"an own link through an own link",
       {"Interface", "b/c"},
       {},
       {{"Interface/AddOns", "../a"}, {"a", "b/c"}},
       {},
       "Interface/AddOns",
       false,
       "Interface/AddOns",
       "",
       {},
       {}},
      {"a link of another user",
       {"Interface", "elsewhere/AddOns"},
       {},
       {{"Interface/AddOns", "../elsewhere/AddOns"}},
       {"Interface/AddOns"},
       "Interface/AddOns/!!OstrelLink",
       true,
       "",
       "GAME/Interface/AddOns is a symbolic link of another user (uid 65534); not following it",
       {},
       {"elsewhere/AddOns/!!OstrelLink"}},
      {"another user's link in what an own link leads to",
       {"Interface", "b/c"},
       {},
       {{"Interface/AddOns", "../a"}, {"a", "b/c"}},
       {"a"},
       "Interface/AddOns/x",
       true,
       "",
       "GAME/Interface/../a is a symbolic link of another user (uid 65534); not following it",
       {},
       {"b/c/x"}},
      {"another user's link in another case",
       {"Interface", "elsewhere/AddOns"},
       {},
       {{"Interface/addons", "../elsewhere/AddOns"}},
       {"Interface/addons"},
       "Interface/AddOns",
       true,
       "",
       "GAME/Interface/addons is a symbolic link of another user (uid 65534); not following it",
       {},
       {"Interface/AddOns"}},
      {"a dangling own link: not made",
       {"Interface"},
       {},
       {{"Interface/AddOns", "../gone"}},
       {},
       "Interface/AddOns/!!OstrelLink",
       true,
       "",
       "opening GAME/Interface/../gone: No such file or directory",
       {},
       {"gone"}},
      {"a loop of links",
       {"Interface"},
       {},
       {{"Interface/AddOns", "AddOns2"}, {"Interface/AddOns2", "AddOns"}},
       {},
       "Interface/AddOns",
       false,
       "",
       "opening GAME/Interface/AddOns: Too many levels of symbolic links",
       {},
       {}},
      // Wine makes links of the player's (drive_c/users/<player>/Documents): another user who may
      // write a folder may move one there.
      {"the player's own link in a folder others may write",
       {"Interface", "elsewhere/AddOns"},
       {},
       {{"Interface/AddOns", "../elsewhere/AddOns"}},
       {},
       "Interface/AddOns/!!OstrelLink",
       true,
       "",
       "GAME/Interface/AddOns is a symbolic link in a folder other users may write; not following "
       "it",
       {},
       {"elsewhere/AddOns/!!OstrelLink"},
       {{"Interface", 0775}}},
      {"the player's own link in a folder anyone may write",
       {"Interface", "elsewhere/AddOns"},
       {},
       {{"Interface/AddOns", "../elsewhere/AddOns"}},
       {},
       "Interface/AddOns",
       false,
       "",
       "GAME/Interface/AddOns is a symbolic link in a folder other users may write; not following "
       "it",
       {},
       {},
       {{"Interface", 0757}}},
      {"an own link further on, in a shared folder where an own link leads",
       {"Interface", "b/c"},
       {},
       {{"Interface/AddOns", "../a"}, {"a", "b/c"}},
       {},
       "Interface/AddOns/x",
       true,
       "",
       "GAME/Interface/../a is a symbolic link in a folder other users may write; not following "
       "it",
       {},
       {"b/c/x"},
       {{"", 0770}}},
      // A sticky folder keeps others from removing a name, not from adding one or renaming one in.
      {"the player's own link in a sticky folder of the player's",
       {"Interface", "elsewhere/AddOns"},
       {},
       {{"Interface/AddOns", "../elsewhere/AddOns"}},
       {},
       "Interface/AddOns",
       false,
       "",
       "GAME/Interface/AddOns is a symbolic link in a folder other users may write; not following "
       "it",
       {},
       {},
       {{"Interface", 01777}}},
      // A shared AddOns made sticky so that no one removes another's addon: another user moved the
      // player's own Wine link (drive_c/users/<player>/Documents) in as the addon's folder.
      {"the player's own link moved into the player's sticky group AddOns (3775)",
       {"Interface/AddOns", "home/Documents"},
       {},
       {{"Interface/AddOns/!!OstrelLink", "../../home/Documents"}},
       {},
       "Interface/AddOns/!!OstrelLink",
       true,
       "",
       "GAME/Interface/AddOns/!!OstrelLink is a symbolic link in a folder other users may write; "
       "not following it",
       {},
       {},
       {{"Interface/AddOns", 03775}}},
      {"a plain folder in a folder others may write",
       {"Interface/AddOns"},
       {},
       {},
       {},
       "Interface/AddOns/!!OstrelLink",
       true,
       "Interface/AddOns/!!OstrelLink",
       "",
       {"Interface/AddOns/!!OstrelLink"},
       {},
       {{"Interface", 0777}, {"Interface/AddOns", 0775}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.theirs.empty() && !canGiveAway()) continue;
    TempDir tmp;
    const std::string game = tmp.Join("game");
    MakeDir(game);
    for (const std::string& f : c.folders) MakeDir(JoinPath(game, f));
    for (const std::string& f : c.files) testsupport::WriteFile(JoinPath(game, f), "x");
    for (const auto& [at, target] : c.links) symlinkAt(target, JoinPath(game, at));
    for (const std::string& t : c.theirs) giveAway(JoinPath(game, t));
    for (const auto& [dir, mode] : c.modes)
      ASSERT_EQ(::chmod(JoinPath(game, dir).c_str(), mode), 0);
    auto root = Folder::Open(game);
    ASSERT_TRUE(root) << root.error().Text();
    auto f = c.create ? root->MakeSub(c.rel, 0755) : root->Sub(c.rel);
    if (c.path.empty()) {
      ASSERT_FALSE(f) << f->Path();
      std::string want = c.err;
      want.replace(want.find("GAME"), 4, game);
      EXPECT_EQ(f.error().Text(), want);
      EXPECT_EQ(Is(f.error(), ErrForeignLink), c.err.ends_with("not following it"));
      EXPECT_EQ(Is(f.error(), ErrNotExist), c.err.ends_with("No such file or directory"));
    } else {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ(f->Path(), JoinPath(game, c.path));
      // The folder held is the one the way leads to.
      struct stat held{}, there{};
      ASSERT_EQ(::fstat(f->Fd(), &held), 0);
      ASSERT_EQ(::stat(JoinPath(game, c.path).c_str(), &there), 0);
      EXPECT_EQ(held.st_ino, there.st_ino);
    }
    for (const std::string& m : c.made) EXPECT_TRUE(testsupport::Exists(JoinPath(game, m))) << m;
    for (const std::string& m : c.notMade)
      EXPECT_FALSE(testsupport::Exists(JoinPath(game, m))) << m;
  }
}

// Two entries that differ only in case: the one Wine takes, and the pair noted for the log.
TEST(Folder, ACaseTwinIsNoted) {
  TempDir tmp;
  MakeDir(tmp.Join("Interface/AddOns"));
  MakeDir(tmp.Join("Interface/Addons"));
  (void)TakeNewCaseTwins();
  auto root = Folder::Open(tmp.Path());
  ASSERT_TRUE(root);
  auto f = root->MakeSub("Interface/AddOns/!!OstrelLink", 0755);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Path(), tmp.Join("Interface/AddOns/!!OstrelLink"));
  std::vector<CaseTwin> twins = TakeNewCaseTwins();
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_EQ(twins[0].used, tmp.Join("Interface/AddOns"));
  EXPECT_EQ(twins[0].other, tmp.Join("Interface/Addons"));
  EXPECT_FALSE(testsupport::Exists(tmp.Join("Interface/Addons/!!OstrelLink")));
  // A file's name, matched the same way.
  testsupport::WriteFile(tmp.Join("Interface/AddOns/!!OstrelLink/links.lua"), "x");
  EXPECT_EQ(f->Entry("Links.lua").value(), "links.lua");
  EXPECT_EQ(f->Entry("Catchup.lua").value(), "Catchup.lua");
}

// The folder held, swapped for a link to a private folder after it was opened and before each
// step: every write, rename and removal lands in the real folder (now under another name), and
// the private folder is left exactly as it was.
TEST(Folder, ASwapAfterTheOpenChangesNothingElsewhere) {
  TempDir tmp;
  const std::string addon = tmp.Join("game/Interface/AddOns/!!OstrelLink");
  const std::string real = tmp.Join("game/Interface/AddOns/real");
  const std::string secret = tmp.Join("private");
  MakeDir(secret);
  MakeDir(tmp.Join("game"));
  for (const char* name : {"Links.lua", "Account.lua", "essay.tmp-0123456789ab", "old.zip"})
    testsupport::WriteFile(JoinPath(secret, name), std::string("the player's ") + name);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  const auto hourAgo = std::chrono::system_clock::now() - 1h;
  testsupport::SetModTime(JoinPath(secret, "essay.tmp-0123456789ab"), hourAgo);
  const auto before = snapshot(secret);

  auto root = Folder::Open(tmp.Join("game"));
  ASSERT_TRUE(root);
  auto f = root->MakeSub("Interface/AddOns/!!OstrelLink", 0755);
  ASSERT_TRUE(f) << f.error().Text();
  testsupport::WriteFile(JoinPath(addon, "essay.tmp-0123456789ab"), "ours, left by a kill");
  testsupport::WriteFile(JoinPath(addon, "old.zip"), "ours");
  testsupport::SetModTime(JoinPath(addon, "essay.tmp-0123456789ab"), hourAgo);
  // The swap: the real folder moved aside, a link to the private folder in its place.
  ASSERT_EQ(::rename(addon.c_str(), real.c_str()), 0);
  symlinkAt(secret, addon);

  ASSERT_TRUE(f->WriteFile("Links.lua", "new links\n", {.mode = 0600, .sync = true}));
  ASSERT_TRUE(f->WriteFile("Account.lua", "new account\n", {.mode = 0644, .sync = false}));
  ASSERT_TRUE(f->RemoveOwnFile("old.zip"));
  ASSERT_TRUE(f->Rename("Account.lua", "Characters.lua"));
  EXPECT_EQ(RemoveStaleTemps(*f, 0, 10min, std::chrono::system_clock::now()),
            std::vector<std::string>{JoinPath(addon, "essay.tmp-0123456789ab")});

  EXPECT_EQ(snapshot(secret), before);
  EXPECT_EQ(List(real), (std::vector<std::string>{"Characters.lua", "Links.lua"}));
  EXPECT_EQ(testsupport::ReadFile(JoinPath(real, "Links.lua")), "new links\n");
  EXPECT_EQ(testsupport::FileMode(JoinPath(real, "Links.lua")), 0600);
  EXPECT_EQ(testsupport::FileMode(JoinPath(real, "Characters.lua")), 0644);
  // Reads stay there too.
  EXPECT_EQ(f->ReadFile("Links.lua", 1 << 10).value(), "new links\n");
}

// A write's temporary is "<name>.tmp-" and 12 lower-case hexadecimal digits in the folder held,
// gone once the file is in place; a link (even the player's own) at the name is replaced, never
// written through; another user's link there refuses the write and stays.
TEST(Folder, WritesGoThroughATemporaryAndNeverThroughALink) {
  TempDir tmp;
  auto f = Folder::Open(tmp.Path());
  ASSERT_TRUE(f);
  std::vector<std::string> during;
  ASSERT_TRUE(f->WriteFileFrom("Links.lua",
                               [&](const WritePiece& put) {
                                 during = List(tmp.Path());
                                 return put("text");
                               },
                               {.mode = 0644, .sync = false}));
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].starts_with("Links.lua.tmp-")) << during[0];
  EXPECT_EQ(during[0].size(), std::string("Links.lua.tmp-").size() + 12);
  EXPECT_TRUE(IsAtomicTemp(during[0])) << during[0];
  EXPECT_EQ(List(tmp.Path()), std::vector<std::string>{"Links.lua"});

  // A failed write leaves neither the temporary nor a changed file.
  auto failed = f->WriteFileFrom("Links.lua",
                                 [](const WritePiece&) -> Result<void> { return Failf("no"); }, {});
  EXPECT_FALSE(failed);
  EXPECT_EQ(List(tmp.Path()), std::vector<std::string>{"Links.lua"});
  EXPECT_EQ(testsupport::ReadFile(tmp.Join("Links.lua")), "text");

  TempDir other;
  const std::string target = other.Join("target");
  testsupport::WriteFile(target, "the player's");
  symlinkAt(target, tmp.Join("Own.lua"));
  ASSERT_TRUE(f->WriteFile("Own.lua", "ours", {.sync = false}));
  EXPECT_FALSE(S_ISLNK(lstatOf(tmp.Join("Own.lua")).st_mode));
  EXPECT_EQ(testsupport::ReadFile(target), "the player's");

  if (canGiveAway()) {
    symlinkAt(target, tmp.Join("Theirs.lua"));
    giveAway(tmp.Join("Theirs.lua"));
    auto w = f->WriteFile("Theirs.lua", "ours", {.sync = false});
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), ErrForeignLink));
    EXPECT_EQ(w.error().Text(), tmp.Join("Theirs.lua") +
                                    " is a symbolic link of another user (uid 65534); not "
                                    "following it");
    EXPECT_TRUE(S_ISLNK(lstatOf(tmp.Join("Theirs.lua")).st_mode));
    EXPECT_EQ(testsupport::ReadFile(target), "the player's");
  }
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(f->WriteFile(bad, "x")) << bad;
}

// Removal takes only a regular file of the player's: a folder, a pipe, a link (whatever it leads
// to), another user's file and a file other than the one looked at stay.
TEST(Folder, RemovalRefusesWhatIsNotThePlayersRegularFile) {
  TempDir tmp, other;
  auto f = Folder::Open(tmp.Path());
  ASSERT_TRUE(f);
  testsupport::WriteFile(tmp.Join("mine.zip"), "x");
  MakeDir(tmp.Join("folder.zip"));
  ASSERT_EQ(::mkfifo(tmp.Join("pipe.zip").c_str(), 0600), 0);
  testsupport::WriteFile(other.Join("target"), "the player's");
  symlinkAt(other.Join("target"), tmp.Join("link.zip"));
  std::vector<std::string> stay = {"folder.zip", "pipe.zip", "link.zip"};
  if (canGiveAway()) {
    testsupport::WriteFile(tmp.Join("theirs.zip"), "x");
    giveAway(tmp.Join("theirs.zip"));
    stay.push_back("theirs.zip");
  }
  for (const std::string& name : stay) {
    auto r = f->RemoveOwnFile(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), tmp.Join(name) + " is not a regular file of this user");
    struct stat st{};
    EXPECT_EQ(::lstat(tmp.Join(name).c_str(), &st), 0) << name;
  }
  EXPECT_EQ(testsupport::ReadFile(other.Join("target")), "the player's");

  // The file looked at, replaced by another before the removal: left.
  struct stat looked = lstatOf(tmp.Join("mine.zip"));
  testsupport::WriteFile(tmp.Join("mine.zip.new"), "y");
  ASSERT_EQ(::rename(tmp.Join("mine.zip.new").c_str(), tmp.Join("mine.zip").c_str()), 0);
  auto changed = f->RemoveOwnFile("mine.zip", &looked);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), tmp.Join("mine.zip") + " is no longer the file looked at");
  struct stat now = lstatOf(tmp.Join("mine.zip"));
  EXPECT_TRUE(f->RemoveOwnFile("mine.zip", &now));
  EXPECT_FALSE(testsupport::Exists(tmp.Join("mine.zip")));
  auto missing = f->RemoveOwnFile("mine.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

// Files are opened for reading under the same link rule; a pipe never makes the open wait.
TEST(Folder, FilesAreReadUnderTheLinkRule) {
  TempDir tmp, other;
  auto f = Folder::Open(tmp.Path());
  ASSERT_TRUE(f);
  testsupport::WriteFile(tmp.Join("plain.lua"), "plain");
  testsupport::WriteFile(other.Join("target.lua"), "target");
  symlinkAt(other.Join("target.lua"), tmp.Join("own.lua"));
  symlinkAt(other.Join("gone.lua"), tmp.Join("dangling.lua"));
  ASSERT_EQ(::mkfifo(tmp.Join("pipe.lua").c_str(), 0600), 0);
  MakeDir(tmp.Join("folder.lua"));
  EXPECT_EQ(f->ReadFile("plain.lua", 64).value(), "plain");
  EXPECT_EQ(f->ReadFile("own.lua", 64).value(), "target");
  EXPECT_TRUE(Is(f->ReadFile("dangling.lua", 64).error(), ErrNotExist));
  EXPECT_EQ(f->ReadFile("pipe.lua", 64).error().Text(),
            tmp.Join("pipe.lua") + " is not a regular file (a pipe)");
  EXPECT_EQ(f->ReadFile("folder.lua", 64).error().Text(),
            tmp.Join("folder.lua") + " is not a regular file (a folder)");
  EXPECT_EQ(f->ReadFile("plain.lua", 3).error().Text(),
            tmp.Join("plain.lua") + ": file larger than 3 bytes");
  if (canGiveAway()) {
    giveAway(tmp.Join("own.lua"));
    auto r = f->ReadFile("own.lua", 64);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrForeignLink));
    // A link root owns is followed, as the kernel's protected links are.
    ASSERT_EQ(::lchown(tmp.Join("own.lua").c_str(), 0, 0), 0);
    EXPECT_EQ(f->ReadFile("own.lua", 64).value(), "target");
    // Another user's file, however reached, is not read.
    giveAway(other.Join("target.lua"));
    giveAway(tmp.Join("plain.lua"));
    EXPECT_EQ(f->ReadFile("own.lua", 64).error().Text(),
              other.Join("target.lua") + " is not a regular file of this user");
    EXPECT_EQ(f->ReadFile("plain.lua", 64).error().Text(),
              tmp.Join("plain.lua") + " is not a regular file of this user");
  }
  // The player's own link in a folder others may write: another user may have moved it there.
  testsupport::WriteFile(other.Join("private.lua"), "private");
  symlinkAt(other.Join("private.lua"), tmp.Join("moved.lua"));
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0775), 0);
  auto moved = f->ReadFile("moved.lua", 64);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), ErrForeignLink));
  EXPECT_EQ(moved.error().Text(), tmp.Join("moved.lua") +
                                      " is a symbolic link in a folder other users may write; not "
                                      "following it");
}

// The game folder the player chose is walked from where the way starts: links on the way are
// followed as the kernel follows them until the first folder that others may add names to, a
// sticky one included, and under the link rule from there on. The ways here start at the test's
// folder (relative, as from the current folder), the player's own choice whatever lies above it
// (a test's /tmp). Run as root, the player is a user of their own while the way is opened, so that
// root's folders and links are told apart from the player's.
TEST(Folder, TheGameFolderIsOpenedUnderTheRuleFromTheFirstSharedFolder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // at -> target
    std::vector<std::pair<std::string, who>> owners;         // entries not the player's
    std::vector<std::pair<std::string, mode_t>> modes;
    std::string path;  // opened
    std::string err;   // empty: opened, and the folder held is real/wow's
  };
  const std::vector<Case> cases = {
      {"a plain way", {}, {}, {}, "real/wow", ""},
      {"the player's own link in their own folder (a Steam library)",
       {{"home/wow", "../real/wow"}},
       {},
       {},
       "home/wow",
       ""},
      {"another user's link in the player's own folder: the player's choice",
       {{"home/wow", "../real/wow"}},
       {{"home/wow", who::other}},
       {},
       "home/wow",
       ""},
      {"another user's link in a folder of root's that no one else may write: the player's choice",
       {{"tmp/wow", "../real/wow"}},
       {{"tmp", who::root}, {"tmp/wow", who::other}},
       {},
       "tmp/wow",
       ""},
      {"the player's link in a folder others may write",
       {{"home/wow", "../real/wow"}},
       {},
       {{"home", 0775}},
       "home/wow",
       "home/wow is a symbolic link in a folder other users may write; not following it"},
      {"another user's link in a folder others may write",
       {{"home/wow", "../real/wow"}},
       {{"home/wow", who::other}},
       {{"home", 0777}},
       "home/wow",
       "home/wow is a symbolic link of another user (uid 65534); not following it"},
      {"a link below the first shared folder, in a folder of the player's",
       {{"home/inner/wow", "../../real/wow"}},
       {{"home/inner/wow", who::other}},
       {{"home", 0775}},
       "home/inner/wow",
       "home/inner/wow is a symbolic link of another user (uid 65534); not following it"},
      {"the player's link below the first shared folder, in a folder of the player's",
       {{"home/inner/wow", "../../real/wow"}},
       {},
       {{"home", 0775}},
       "home/inner/wow",
       ""},
      {"a link whose text passes a shared folder",
       {{"home/wow", "../shared/wow"}, {"shared/wow", "../real/wow"}},
       {},
       {{"shared", 0770}},
       "home/wow",
       "home/../shared/wow is a symbolic link in a folder other users may write; not following "
       "it"},
      // A sticky folder (root's 1777, as /tmp) keeps others from removing a name there, not from
      // adding one or renaming one in: it ends the player's part of the way.
      {"another user's link in root's sticky folder",
       {{"tmp/wow", "../real/wow"}},
       {{"tmp", who::root}, {"tmp/wow", who::other}},
       {{"tmp", 01777}},
       "tmp/wow",
       "tmp/wow is a symbolic link of another user (uid 65534); not following it"},
      {"root's link in root's sticky folder",
       {{"tmp/wow", "../real/wow"}},
       {{"tmp", who::root}, {"tmp/wow", who::root}},
       {{"tmp", 01777}},
       "tmp/wow",
       "tmp/wow is a symbolic link in a folder other users may write; not following it"},
      {"the player's link in root's sticky folder",
       {{"tmp/wow", "../real/wow"}},
       {{"tmp", who::root}},
       {{"tmp", 01777}},
       "tmp/wow",
       "tmp/wow is a symbolic link in a folder other users may write; not following it"},
      {"another user's link past root's sticky folder, in a folder of the player's",
       {{"tmp/mine/wow", "../../real/wow"}},
       {{"tmp", who::root}, {"tmp/mine/wow", who::other}},
       {{"tmp", 01777}},
       "tmp/mine/wow",
       "tmp/mine/wow is a symbolic link of another user (uid 65534); not following it"},
      {"the player's link past root's sticky folder, in a folder of the player's",
       {{"tmp/mine/wow", "../../real/wow"}},
       {{"tmp", who::root}},
       {{"tmp", 01777}},
       "tmp/mine/wow",
       ""},
      {"the player's link in a sticky folder of the player's",
       {{"home/wow", "../real/wow"}},
       {},
       {{"home", 01777}},
       "home/wow",
       "home/wow is a symbolic link in a folder other users may write; not following it"},
      {"the player's link in a sticky folder of the player's group (3775)",
       {{"home/wow", "../real/wow"}},
       {},
       {{"home", 03775}},
       "home/wow",
       "home/wow is a symbolic link in a folder other users may write; not following it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.owners.empty() && !canGiveAway()) continue;
    TempDir tmp;
    for (const char* dir : {"real/wow", "home/inner", "shared", "tmp/mine"}) MakeDir(tmp.Join(dir));
    for (const auto& [at, target] : c.links) symlinkAt(target, tmp.Join(at));
    ownAll(tmp.Path(), c.owners);
    for (const auto& [dir, mode] : c.modes) ASSERT_EQ(::chmod(tmp.Join(dir).c_str(), mode), 0);
    auto f = [&] {
      inFolder here(tmp.Path());
      asPlayer player;
      return Folder::OpenShared(c.path);
    }();
    if (!c.err.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), c.err);
      EXPECT_TRUE(Is(f.error(), ErrForeignLink));
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->Path(), c.path);
    struct stat held{};
    ASSERT_EQ(::fstat(f->Fd(), &held), 0);
    EXPECT_EQ(held.st_ino, lstatOf(tmp.Join("real/wow")).st_ino);
  }
}

// A private file of the player's (0600, in a 0700 folder) given a second name as each reader's
// file in a shared game folder, as another user may where fs.protected_hardlinks is 0, without
// being able to read it. Below the first folder others may write (the file's own, one above it in
// the game folder, or one on the way to the game folder), a file is read only when it has one
// name, by OpenFile as by CheckFile; in a game folder no one else may write, a file the player
// gave two names is read as ever. The second name is made here by the file's owner, which the
// kernel always allows whatever fs.protected_hardlinks says: names have no owner of their own, so
// the folder then holds just what another user would have made there.
TEST(Folder, AFileOfMoreNamesBelowAFolderOthersMayWriteIsNotRead) {
  struct Case {
    const char* what;
    std::string file;    // below the game folder, prefix/game
    std::string shared;  // the folder others may write, below the test's folder ("": none)
    mode_t mode;
    bool twoNames;
    bool read;
  };
  const std::vector<Case> cases = {
      {"a screenshot", "Screenshots/WoWScrnShot_121526_100000.jpg", "prefix/game/Screenshots", 0775,
       true, false},
      {"the saved file", "WTF/Account/ACCOUNT1/SavedVariables/OstrelHollowmere.lua", "prefix/game",
       02775, true, false},
      {"a combat log", "Logs/WoWCombatLog-121526_100000.txt", "prefix/game/Logs", 01777, true,
       false},
      {"General.log, the game folder in a sticky folder others may write", "Logs/General.log",
       "prefix", 01777, true, false},
      {"General.log of one name in a folder others may write", "Logs/General.log",
       "prefix/game/Logs", 0775, false, true},
      {"a combat log of two names in a game folder no one else may write",
       "Logs/WoWCombatLog-121526_100000.txt", "", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string game = "prefix/game";
    const std::string secret = testsupport::WriteFile(tmp.Join("home/private"), "the player's\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(tmp.Join("home").c_str(), 0700), 0);
    const std::string at = tmp.Join(JoinPath(game, c.file));
    MakeDir(DirName(at));
    if (c.twoNames) {
      ASSERT_EQ(::link(secret.c_str(), at.c_str()), 0) << at;
    } else {
      testsupport::WriteFile(at, "the player's\n");
    }
    if (!c.shared.empty()) {
      ASSERT_EQ(::chmod(tmp.Join(c.shared).c_str(), c.mode), 0);
    }

    // As the readers open it: the game folder held, the file's folder below it, the file there.
    inFolder here(tmp.Path());
    auto held = Folder::OpenShared(game);
    ASSERT_TRUE(held) << held.error().Text();
    auto dir = held->Sub(DirName(c.file));
    ASSERT_TRUE(dir) << dir.error().Text();
    const std::string name = c.file.substr(c.file.rfind('/') + 1);
    auto text = dir->ReadFile(name, 1 << 10);
    auto looked = dir->Lstat(name);
    ASSERT_TRUE(looked);
    auto checked = dir->CheckFile(name, *looked);
    if (c.read) {
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, "the player's\n");
      EXPECT_TRUE(checked) << checked.error().Text();
      continue;
    }
    ASSERT_FALSE(text);
    const std::string want = JoinPath(game, c.file) + " has more than one name (2); not reading it";
    EXPECT_EQ(text.error().Text(), want);
    // Passed over as the readers pass over what is no regular file, with the same warning.
    EXPECT_TRUE(Is(text.error(), ErrNotRegular));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Text(), want);
  }
}

// The way to a file through a link of the player's, in the player's own folders, whose text
// passes a folder others may write: the file there is read only when it has one name.
TEST(Folder, AFileOfMoreNamesReachedThroughASharedFolderIsNotRead) {
  TempDir tmp;
  MakeDir(tmp.Join("game/Logs"));
  MakeDir(tmp.Join("shared/logs"));
  testsupport::WriteFile(tmp.Join("home/private"), "the player's\n");
  ASSERT_EQ(::link(tmp.Join("home/private").c_str(), tmp.Join("shared/logs/General.log").c_str()),
            0);
  symlinkAt("../../shared/logs/General.log", tmp.Join("game/Logs/General.log"));
  ASSERT_EQ(::chmod(tmp.Join("shared").c_str(), 0775), 0);
  inFolder here(tmp.Path());
  auto logs = Folder::OpenShared("game/Logs");
  ASSERT_TRUE(logs) << logs.error().Text();
  auto text = logs->ReadFile("General.log", 1 << 10);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(),
            "game/Logs/../../shared/logs/General.log has more than one name (2); not reading it");
  // Given one name, it is read.
  ASSERT_EQ(::unlink(tmp.Join("home/private").c_str()), 0);
  EXPECT_EQ(logs->ReadFile("General.log", 1 << 10).value_or("(refused)"), "the player's\n");
}

// Below a folder others may write, a file of the player's with a second name elsewhere (a private
// file another user linked there) is never written through, and only its own name ever goes: a
// write puts a new file in the name's place, a removal and the start's clean-up remove that name
// alone, and the clean-up removes nothing reached through a link, nor anything in a folder that
// a link the rule refuses leads to (the player's own Documents link, moved into a sticky AddOns).
TEST(Folder, AFileOfMoreNamesIsNeitherWrittenThroughNorRemovedElsewhere) {
  TempDir tmp;
  const std::string docs = tmp.Join("home/Documents");
  const auto hourAgo = std::chrono::system_clock::now() - 1h;
  for (const char* name : {"Links.lua", "Catchup.lua", "report.tmp-0123456789ab"})
    testsupport::SetModTime(
        testsupport::WriteFile(JoinPath(docs, name), std::string("the player's ") + name), hourAgo);
  MakeDir(JoinPath(docs, "inner"));
  testsupport::SetModTime(
      testsupport::WriteFile(JoinPath(docs, "inner/notes.tmp-0123456789ab"), "the player's notes"),
      hourAgo);
  ASSERT_EQ(::chmod(docs.c_str(), 0700), 0);
  const std::string addons = tmp.Join("game/Interface/AddOns");
  const std::string addon = JoinPath(addons, "!!OstrelLink");
  MakeDir(addon);
  for (const char* name : {"Links.lua", "Catchup.lua"})
    ASSERT_EQ(::link(JoinPath(docs, name).c_str(), JoinPath(addon, name).c_str()), 0);
  ASSERT_EQ(::link(JoinPath(docs, "report.tmp-0123456789ab").c_str(),
                   JoinPath(addon, "Links.lua.tmp-0123456789ab").c_str()),
            0);
  // The player's own links in the addon's folder, to a folder and to a temporary of theirs.
  symlinkAt(JoinPath(docs, "inner"), JoinPath(addon, "inner"));
  symlinkAt(JoinPath(docs, "report.tmp-0123456789ab"), JoinPath(addon, "old.tmp-0123456789ab"));
  // The Documents link Wine made, moved in beside the addon.
  symlinkAt(docs, JoinPath(addons, "!!OstrelRestore"));
  ASSERT_EQ(::chmod(addons.c_str(), 03775), 0);
  const auto before = snapshot(docs);

  inFolder here(tmp.Path());
  auto game = Folder::OpenShared("game");
  ASSERT_TRUE(game) << game.error().Text();
  // The start's clean-up, as it goes: each folder found below the game folder under the rule.
  std::vector<std::string> removed;
  for (const char* folder : {"Interface/AddOns/!!OstrelLink", "Interface/AddOns/!!OstrelRestore"})
    if (auto dir = game->Sub(folder))
      for (std::string& path : RemoveStaleTemps(*dir, 2, 10min, std::chrono::system_clock::now()))
        removed.push_back(std::move(path));
  EXPECT_EQ(removed, std::vector<std::string>{
                         "game/Interface/AddOns/!!OstrelLink/Links.lua.tmp-0123456789ab"});
  EXPECT_TRUE(Is(game->Sub("Interface/AddOns/!!OstrelRestore").error(), ErrForeignLink));

  auto f = game->Sub("Interface/AddOns/!!OstrelLink");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE(f->WriteFile("Links.lua", "new links\n", {.mode = 0600, .sync = false}));
  ASSERT_TRUE(f->RemoveOwnFile("Catchup.lua"));
  EXPECT_EQ(snapshot(docs), before);
  for (const char* name : {"Links.lua", "Catchup.lua", "report.tmp-0123456789ab"})
    EXPECT_EQ(lstatOf(JoinPath(docs, name)).st_nlink, 1u) << name;
  EXPECT_EQ(testsupport::ReadFile(JoinPath(addon, "Links.lua")), "new links\n");
  EXPECT_EQ(List(addon), (std::vector<std::string>{"Links.lua", "inner", "old.tmp-0123456789ab"}));
}

// While writes run into an addon folder opened by its way, another
// thread swaps that folder with another user's link to a private folder of the player's and back
// (renameat2's exchange, so the name is never missing), as fast as it can. Each round of writes
// opens the way again (as each pass of the program does); every write either lands in the real
// folder or fails, and the private folder is never touched. The number of rounds bounds the run.
TEST(Folder, WritesUnderASwappingFolderNeverLandElsewhere) {
  if (!canGiveAway()) GTEST_SKIP() << "giving a link to another user needs root";
  TempDir tmp;
  const std::string game = tmp.Join("game");
  const std::string addon = JoinPath(game, "Interface/AddOns/!!OstrelLink");
  const std::string secret = tmp.Join("private");
  MakeDir(addon);
  MakeDir(secret);
  for (const char* name : {"Links.lua", "Catchup.lua", "essay.tmp-0123456789ab"})
    testsupport::WriteFile(JoinPath(secret, name), std::string("the player's ") + name);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  testsupport::SetModTime(JoinPath(secret, "essay.tmp-0123456789ab"),
                          std::chrono::system_clock::now() - 1h);
  const std::string link = JoinPath(game, "Interface/AddOns/swap");
  symlinkAt(secret, link);
  giveAway(link);
  const auto before = snapshot(secret);

  testsupport::Swapper swapper(addon, link);
  int written = 0, failed = 0;
  for (int round = 0; round < 1000; ++round) {
    auto root = Folder::Open(game);
    ASSERT_TRUE(root);
    auto f = root->MakeSub("Interface/AddOns/!!OstrelLink", 0755);
    if (!f) {
      ++failed;
      continue;
    }
    for (const char* name : {"Links.lua", "Catchup.lua"}) {
      if (f->WriteFile(name, fmt::format("round {}\n", round), {.mode = 0600, .sync = false}))
        ++written;
      else
        ++failed;
    }
    (void)RemoveStaleTemps(*f, 0, 0s, std::chrono::system_clock::now() + 1h);
  }
  const int64_t swaps = swapper.Stop();
  EXPECT_EQ(snapshot(secret), before);
  // The folder went back to its place each time: our files are all in it, nothing stray.
  auto names = List(addon);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Catchup.lua", "Links.lua"}));
  EXPECT_GT(written, 0);
  EXPECT_GT(swaps, 0);
  RecordProperty("writes", written);
  RecordProperty("failed", failed);
  RecordProperty("swaps", static_cast<int>(swaps));
}

}  // namespace
}  // namespace ostrel::base
