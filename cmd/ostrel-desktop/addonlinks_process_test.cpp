// The program as a process in a game folder that another local user can write to (one shared
// through a group): addon folders replaced by that user's links to folders of the player's are
// left alone, and the player's files there stay unread and byte for byte, while the pass goes on.
// Files of another owner are made with lchown, so the tests need root.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace ostrel::cmd {
namespace {

using namespace proctest;

constexpr uid_t kOtherUser = 65534;  // nobody

// A file's bytes, read without moving its last access time (O_NOATIME: the tests run as root).
std::string bytesOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) return "(unreadable)";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return n < 0 ? "(unreadable)" : out;
}

// Every entry of a folder with its owner, mode, size and bytes: what must not change. Taking it
// leaves the files' access times as they were.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : testsupport::List(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    out[name] = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
                std::to_string(st.st_mtim.tv_sec) + " " + bytesOf(path);
  }
  return out;
}

// The last access time of every entry of a folder: a file read since shows another one.
std::map<std::string, std::string> accessTimes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : testsupport::List(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    out[name] = std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec);
  }
  return out;
}

size_t countLines(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
    ++n;
  return n;
}

// The World of Warcraft folder shared with another local user, who exchanges the game folder,
// over and over while -once passes run (the first one makes the addon folders), with a link to a
// private folder of the player's: the player's own link, moved there, or one of the other user's.
// Nothing is made, written or removed in the private folder; once the swapping stops, a pass sends
// the account's records as ever. The same with a tray running through the swapping, its game
// folder held from its start: the records the game adds meanwhile go up, pass by pass.
TEST(AddonLinks, AGameFolderSwappedForALinkDuringPassesTakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  for (const bool tray : {false, true})
    for (const bool theirs : {false, true}) {
      SCOPED_TRACE(tray ? "a tray" : "-once passes");
      SCOPED_TRACE(theirs ? "the other user's link" : "the player's link, moved there");
      World w(1, 5);
      const std::string wow = base::DirName(w.game());
      const std::string secret = w.join("private");
      for (const char* name : {"essay.txt", "Links.lua.tmp-0123456789ab",
                               "WTF/Account/HIDDEN/SavedVariables/OstrelHollowmere.lua",
                               "WTF/Account/HIDDEN/Realm/Hidden/config-cache.wtf"})
        testsupport::SetModTime(testsupport::WriteFile(secret + "/" + name, "the player's\n"),
                                std::chrono::system_clock::now() - std::chrono::hours(1));
      ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
      const std::string link = wow + "/swap";
      ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
      if (theirs) {
        ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
      }
      ASSERT_EQ(::chmod(wow.c_str(), 0775), 0);
      const auto before = snapshot(secret);
      std::string said;  // what the runs wrote to their logs
      // Every run seals the account's key with the same sealing key.
      const std::vector<std::string> config = {"XDG_CONFIG_HOME=" + w.join("config")};
      if (!tray) {
        testsupport::Swapper swapper(w.game(), link);
        for (int i = 0; i < 4; ++i) said += run(w.flags({"-once"}), config).err;
        EXPECT_GT(swapper.Stop(), 0);
      } else {
        ASSERT_TRUE(base::MakeDirs(w.join("run"), 0700));
        Proc p(w.flags(),
               {config[0], "XDG_RUNTIME_DIR=" + w.join("run"), "DISPLAY", "WAYLAND_DISPLAY",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + w.join("no-bus")});
        // Its first pass over (the records up) before the swapping begins, so the game folder it
        // holds from its start is the real one.
        ASSERT_TRUE(testsupport::Eventually([&] { return w.server().Counts().records == 5; }))
            << p.err();
        // The account's saved folder, held here so the player's game can add records to it
        // wherever the swapping puts it.
        auto savedDir = base::Folder::Open(w.game() + "/WTF/Account/ACCOUNT1/SavedVariables");
        ASSERT_TRUE(savedDir) << savedDir.error().Text();
        {
          testsupport::Swapper swapper(w.game(), link);
          // Three of the tray's passes meet the swapping, each sending the kill added before it.
          for (size_t kills = 1; kills <= 3; ++kills) {
            auto text = savedDir->ReadFile("OstrelHollowmere.lua", 16 << 20);
            ASSERT_TRUE(text) << text.error().Text();
            ASSERT_TRUE(
                savedDir->WriteFile("OstrelHollowmere.lua",
                                    withOwnKill(*text, "Kezzik Aggra", "Player-4701-0F00BEF1")));
            EXPECT_TRUE(testsupport::Eventually([&] {
              return w.server().Counts().records == 5 + kills;
            })) << p.err();
          }
          EXPECT_GT(swapper.Stop(), 0);
        }
        p.kill(SIGTERM);
        EXPECT_EQ(p.wait(), 0) << p.err();
        said = p.err();
      }
      EXPECT_EQ(snapshot(secret), before);
      Ran r = run(w.flags({"-once"}), config);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(w.server().Counts().records, tray ? 8u : 5u) << r.err << r.out;
      EXPECT_FALSE(hasLine(r.err, "level=ERROR")) << r.err;
      // The private folder's accounts are never listed: no key made or registered for one.
      EXPECT_EQ(countLines(said, "HIDDEN"), 0u) << said;
      EXPECT_EQ(w.server().Counts().keys, 1u);
      EXPECT_TRUE(base::Exists(w.game() + "/Interface/AddOns/!!OstrelLink/Links.lua"));
    }
}

// Both addon folders are links of another user to folders of the player's, holding files named
// as ours and an old file named like a leftover temporary: a -once pass sends the account's
// records and reads, writes, renames and removes nothing there, naming each folder in one warning
// (and again in the next run). Given to the player, the same links are followed.
TEST(AddonLinks, AnotherUsersLinkedAddonFoldersLeaveThePlayersFilesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  World w(1, 5);
  const auto hourAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
  const time_t twoHoursAgo = std::chrono::system_clock::to_time_t(hourAgo - std::chrono::hours(1));
  std::map<std::string, std::string> folders;  // link -> the player's folder
  for (const char* addon : {"!!OstrelLink", "!!OstrelRestore"}) {
    const std::string mine = w.join(std::string("player's ") + addon);
    for (const char* name :
         {"!!OstrelLink.toc", "Links.lua", "Catchup.lua", "!!OstrelRestore.toc", "Restore.lua",
          "Account.lua", "Characters.lua", "notes.tmp-0123456789ab"}) {
      const std::string path =
          testsupport::WriteFile(mine + "/" + name, std::string("the player's own ") + name);
      testsupport::SetModTime(path, hourAgo);
      // Last read before it was last changed: any read moves its access time on (relatime
      // keeps it only for a file read since it last changed).
      const struct timespec times[2] = {{twoHoursAgo, 0}, {0, UTIME_OMIT}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    const std::string link = w.game() + "/Interface/AddOns/" + addon;
    testsupport::RemoveAll(link);
    testsupport::MakeDir(base::DirName(link));
    ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
    folders[link] = mine;
  }
  std::map<std::string, std::map<std::string, std::string>> before;
  std::map<std::string, std::map<std::string, std::string>> accessed;
  for (const auto& [link, mine] : folders) {
    before[link] = snapshot(mine);
    accessed[link] = accessTimes(mine);
  }

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Ran r = run(w.flags({"-once"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasLine(r.out, i == 0 ? "files read 1, sent 5" : "files read 1, sent 0")) << r.out;
    EXPECT_FALSE(hasLine(r.out, "restore: ")) << r.out;
    for (const auto& [link, mine] : folders) {
      EXPECT_EQ(snapshot(mine), before[link]) << link;
      EXPECT_EQ(accessTimes(mine), accessed[link]) << "read: " << link;
      const std::string quoted = link.find(' ') == std::string::npos ? link : "\"" + link + "\"";
      EXPECT_EQ(countLines(r.err, "folder=" + quoted + " "), 1u) << r.err;
    }
    EXPECT_EQ(countLines(r.err,
                         "level=WARN msg=\"addon folder left alone: another user's link "
                         "leads there\""),
              2u)
        << r.err;
    EXPECT_FALSE(hasLine(r.err, "removed a leftover temporary file")) << r.err;
  }
  EXPECT_EQ(w.server().Counts().records, 5u);

  // The player's own links: the addon files go where they lead.
  for (const auto& [link, mine] : folders) ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  Ran own = run(w.flags({"-once"}));
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(hasLine(own.out, "restore: 1 account(s)")) << own.out;
  EXPECT_FALSE(hasLine(own.err, "addon folder left alone")) << own.err;
  const std::string links = folders.at(w.game() + "/Interface/AddOns/!!OstrelLink") + "/Links.lua";
  auto text = base::ReadFile(links, 1 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_TRUE(text->starts_with("-- Written by the Ostrel desktop app.")) << *text;
}

// A shared Interface/AddOns made sticky (3775) so that no one removes another's addon: another
// user moved the player's own Wine link drive_c/users/<player>/Documents (to a private folder,
// 0700) in as the link addon's folder. Others may still add names to a sticky folder, so the link
// is not followed: -once passes send the account's records as ever, and nothing in the private
// folder is read, written, made or removed (a file there named like a leftover temporary, and its
// own Links.lua, stay as they were); the folder is named in one warning a run.
TEST(AddonLinks, ThePlayersOwnLinkMovedIntoAStickyAddOnsFolderIsNotFollowed) {
  World w(1, 5);
  const auto hourAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
  const time_t twoHoursAgo = std::chrono::system_clock::to_time_t(hourAgo - std::chrono::hours(1));
  const std::string docs = w.join("home/Documents");
  for (const char* name : {"Links.lua", "report.tmp-0123456789ab", "essay.txt"}) {
    const std::string path = testsupport::WriteFile(docs + "/" + name, "the player's\n");
    testsupport::SetModTime(path, hourAgo);
    // Last read before it was last changed, so any read moves its access time on.
    const struct timespec times[2] = {{twoHoursAgo, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  ASSERT_EQ(::chmod(docs.c_str(), 0700), 0);
  const std::string wine = w.join("wine prefix/drive_c/users/player/Documents");
  testsupport::MakeDir(base::DirName(wine));
  ASSERT_EQ(::symlink(docs.c_str(), wine.c_str()), 0);
  const std::string addons = w.game() + "/Interface/AddOns";
  const std::string link = addons + "/!!OstrelLink";
  testsupport::RemoveAll(link);
  testsupport::MakeDir(addons);
  ASSERT_EQ(::rename(wine.c_str(), link.c_str()), 0);
  ASSERT_EQ(::chmod(addons.c_str(), 03775), 0);
  const auto before = snapshot(docs);
  const auto accessed = accessTimes(docs);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Ran r = run(w.flags({"-once"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasLine(r.out, i == 0 ? "files read 1, sent 5" : "files read 1, sent 0")) << r.out;
    EXPECT_EQ(snapshot(docs), before);
    EXPECT_EQ(accessTimes(docs), accessed) << "read";
    EXPECT_EQ(countLines(r.err,
                         "level=WARN msg=\"addon folder left alone: another user's link "
                         "leads there\""),
              1u)
        << r.err;
    EXPECT_TRUE(hasLine(r.err, "is a symbolic link in a folder other users may write")) << r.err;
    EXPECT_FALSE(hasLine(r.err, "removed a leftover temporary file")) << r.err;
  }
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(w.server().Counts().records, 5u);
}

// Another user's link named like an old combat log, leading to a private file of the player's,
// and another user's old log: with tidying on, the tray neither zips, reads nor removes them (a
// zip others can read would give the file away), while it tidies the player's own old log.
TEST(AddonLinks, AnotherUsersLinkAmongTheCombatLogsIsNeitherReadNorTidied) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  World w(1, 5);
  const std::string logs = w.game() + "/Logs";
  testsupport::MakeDir(logs);
  const std::string secret = testsupport::WriteFile(w.join("private/seal.key"), "the key\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(72);
  const std::string planted = logs + "/WoWCombatLog-010126_100000.txt";
  ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
  const std::string theirs =
      testsupport::WriteFile(logs + "/WoWCombatLog-010226_100000.txt", "another user's log\n");
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  testsupport::SetModTime(theirs, old);
  const std::string mine = testsupport::WriteFile(logs + "/WoWCombatLog-010326_100000.txt",
                                                  "12/15 10:00:00.000  the player's old log\n");
  testsupport::SetModTime(mine, old);
  testsupport::WriteFile(logs + "/WoWCombatLog-121626_100000.txt", "12/16 10:00:00.000  newest\n");
  testsupport::WriteFile(w.data() + "/settings.json", R"({"tidyCombatLogs": true})");
  struct stat before{};
  ASSERT_EQ(::stat(secret.c_str(), &before), 0);

  ASSERT_TRUE(base::MakeDirs(w.join("run"), 0700));
  Proc tray(w.flags(),
            {"XDG_CONFIG_HOME=" + w.join("config"), "XDG_RUNTIME_DIR=" + w.join("run"), "DISPLAY",
             "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + w.join("no-bus")});
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return base::Exists(logs + "/WoWCombatLog-010326_100000.zip"); }, kPatience));
  tray.kill(SIGTERM);
  EXPECT_EQ(tray.wait(), 0) << tray.err();
  struct stat st{};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(base::Exists(logs + "/WoWCombatLog-010126_100000.zip"));
  EXPECT_TRUE(base::Exists(theirs));
  EXPECT_FALSE(base::Exists(logs + "/WoWCombatLog-010226_100000.zip"));
  EXPECT_FALSE(base::Exists(mine));
  // Unread: the private file's last access is as it was (the folder is on a filesystem that
  // keeps access times when a file is read after it was last changed).
  struct stat after{};
  ASSERT_EQ(::stat(secret.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_EQ(base::ReadFile(secret, 1 << 10).value_or(""), "the key\n");
}

}  // namespace
}  // namespace ostrel::cmd
