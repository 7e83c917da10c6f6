// Files of our own: reading without following links or while another process rewrites them, the
// sweep of leftover temporaries, and making a folder that others may write to private.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

class OwnFiles : public ::testing::Test {
 protected:
  std::string at(std::string_view rel) const { return tmp_.Join(rel); }
  void write(std::string_view rel, mode_t mode = 0600) {
    ASSERT_TRUE(MakeDirs(DirName(at(rel)), 0700));
    ASSERT_TRUE(WriteFileAtomic(at(rel), "data", {.mode = mode, .sync = false}));
  }
  // Sets a file's modification time (links themselves, not their targets).
  void age(std::string_view rel, WallTime t) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(UnixSeconds(t));
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  mode_t mode(std::string_view rel) const {
    struct stat st{};
    EXPECT_EQ(::lstat(at(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  void chmod(std::string_view rel, mode_t m) { ASSERT_EQ(::chmod(at(rel).c_str(), m), 0) << rel; }
  void link(std::string_view target, std::string_view rel) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), at(rel).c_str()), 0) << rel;
  }
  testsupport::TempDir tmp_;
  testsupport::TempDir other_;  // outside the folder worked on
};

// A key or state file reached through a link would be another file than the one named: refused,
// whatever the link points at; the plain file reads as with ReadFile.
TEST_F(OwnFiles, ReadFileNoFollowRefusesLinks) {
  write("key.bin");
  write("other/key.bin");
  link(at("other/key.bin"), "linked.bin");
  link(at("gone"), "dangling.bin");
  EXPECT_EQ(ReadFileNoFollow(at("key.bin"), 64).value(), "data");
  EXPECT_EQ(ReadFile(at("linked.bin"), 64).value(), "data");  // ReadFile still follows
  for (std::string_view rel : {"linked.bin", "dangling.bin"}) {
    auto r = ReadFileNoFollow(at(rel), 64);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().Text(), at(rel) + " is a symbolic link; refusing to follow it");
    EXPECT_FALSE(Is(r.error(), ErrNotExist));
  }
  auto missing = ReadFileNoFollow(at("none"), 64);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  auto big = ReadFileNoFollow(at("key.bin"), 3);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), at("key.bin") + ": file larger than 3 bytes");
  auto folder = ReadFileNoFollow(at("other"), 64);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), at("other") + " is not a regular file (a folder)");
}

// The game rewrites its saved files in place (truncates, then writes the new text) while the
// program may be reading them. A copy taken across such a rewrite can hold the old text in one
// part and the new, or zeros, in another; ReadFile gives one version whole (or, while a rewrite
// is still writing, the part written so far), else the error. Each version here is one letter
// repeated, each longer than the last and never a whole number of pages, so a mixed copy is seen
// at once and no two looks at different versions can agree on the size.
TEST_F(OwnFiles, ReadFileGivesOneVersionOfAFileRewrittenInPlace) {
  const std::string path = at("SavedVariables.lua");
  write("SavedVariables.lua");
  std::atomic<bool> stop{false};
  std::atomic<int> versions{0};
  std::thread writer([&] {
    for (int k = 0; !stop.load(); ++k) {
      std::string text(size_t{1} << 20 | (1 + 3 * size_t(k)), char('a' + k % 26));
      int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
      ::close(fd);
      ++versions;
    }
  });
  // Reads go on until the writer has made a few hundred versions, however the two are scheduled.
  int whole = 0, changing = 0;
  for (int i = 0; i < 300 || versions.load() < 300; ++i) {
    auto r = ReadFile(path, 64 << 20);
    if (!r) {
      EXPECT_EQ(r.error().Text(), path + " changed while it was read");
      ++changing;
      continue;
    }
    ++whole;
    const std::string& t = *r;
    if (t.empty() || t == "data") continue;
    const size_t odd = t.find_first_not_of(t[0]);
    ASSERT_TRUE(t[0] >= 'a' && t[0] <= 'z' && odd == std::string::npos)
        << "read " << i << ": " << t.size() << " bytes, '" << t[0] << "' then byte " << int(t[odd])
        << " at " << odd;
  }
  stop = true;
  writer.join();
  std::cout << whole << " whole reads, " << changing << " failed as changing\n";
}

// The stamp a write gives is its own file's, after the rename: the same as stat gives the path,
// and still that file's once another has been renamed over it.
TEST_F(OwnFiles, WriteGivesTheStampOfTheFileItWrote) {
  FileStamp mine;
  ASSERT_TRUE(WriteFileAtomic(at("f"), "12345", {.mode = 0644, .sync = false, .written = &mine}));
  auto now = StatFile(at("f"));
  ASSERT_TRUE(now);
  EXPECT_EQ(mine, *now);
  EXPECT_EQ(mine.size, 5);
  struct stat st{};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(mine.ino, st.st_ino);
  EXPECT_EQ(mine.dev, st.st_dev);
  EXPECT_EQ(mine.ctimeNs, int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
  EXPECT_EQ(StampOf(st), mine);

  FileStamp theirs;
  ASSERT_TRUE(WriteFileAtomic(at("f"), "12345", {.sync = false, .written = &theirs}));
  EXPECT_NE(theirs.ino, mine.ino);
  EXPECT_EQ(*StatFile(at("f")), theirs);

  // StatFile follows links unless told not to; a missing file is ErrNotExist.
  ASSERT_EQ(::symlink(at("f").c_str(), at("link").c_str()), 0);
  EXPECT_EQ(*StatFile(at("link")), theirs);
  EXPECT_NE(StatFile(at("link"), false)->ino, theirs.ino);
  auto none = StatFile(at("none"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotExist));
  EXPECT_EQ(none.error().Text(), "examining " + at("none") + ": No such file or directory");
}

// The one temporary: named as the clean-up knows, the mode exact whatever the umask, in place
// under its name only once committed, and gone on every other way out (a rollback, its end, a
// failed commit); kept, it stays for the caller.
TEST(AtomicTemp, TempFileCommitsOrLeavesNothing) {
  testsupport::TempDir tmp;
  UniqueFd dir(::open(tmp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const std::string path = tmp.Join("Links.lua");
  auto names = [&] {
    auto n = testsupport::List(tmp.Path());
    std::sort(n.begin(), n.end());
    return n;
  };
  {
    auto t = TempFile::Create(dir.get(), "Links.lua", path, 0640);
    ASSERT_TRUE(t) << t.error().Text();
    ASSERT_EQ(names().size(), 1u);
    EXPECT_TRUE(IsAtomicTemp(names()[0])) << names()[0];
    EXPECT_EQ(t->Path(), tmp.Join(names()[0]));
    EXPECT_EQ(testsupport::FileMode(t->Path()), 0640);
    ASSERT_TRUE(WriteFully(t->Fd(), "first"));
  }
  EXPECT_TRUE(names().empty());  // never committed: removed at its end
  {
    auto t = TempFile::Create(dir.get(), "Links.lua", path, 0600);
    ASSERT_TRUE(t);
    ASSERT_TRUE(WriteFully(t->Fd(), "second"));
    ASSERT_TRUE(t->Close());
    ASSERT_TRUE(t->Commit());
  }
  EXPECT_EQ(names(), std::vector<std::string>{"Links.lua"});
  EXPECT_EQ(testsupport::ReadFile(path), "second");
  {
    auto t = TempFile::Create(dir.get(), "Links.lua", path, 0600);
    ASSERT_TRUE(t);
    t->Rollback();
    EXPECT_EQ(names(), std::vector<std::string>{"Links.lua"});
    // A name that a folder holds: the commit fails, and the temporary goes.
    ASSERT_TRUE(MakeDirs(tmp.Join("taken/inside"), 0700));
    auto u = TempFile::Create(dir.get(), "taken", tmp.Join("taken"), 0600);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->Commit());
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Links.lua", "taken"}));
  std::string kept;
  {
    auto t = TempFile::Create(dir.get(), "key.bin", tmp.Join("key.bin"), 0600);
    ASSERT_TRUE(t);
    kept = t->Keep();
  }
  EXPECT_TRUE(testsupport::Exists(kept));
}

TEST(AtomicTemp, Names) {
  struct Case {
    std::string_view name;
    bool temp;
  } cases[] = {
      {"state.json.tmp-0123456789ab", true},
      {"Catchup.lua.tmp-ffffffffffff", true},
      {"x.tmp-000000000000", true},
      {".tmp-0123456789ab", false},             // no name before it
      {"state.json.tmp-0123456789a", false},    // 11 digits
      {"state.json.tmp-0123456789abc", false},  // 13 digits
      {"state.json.tmp-0123456789AB", false},   // upper case: not ours
      {"state.json.tmp-01234567x9ab", false},
      {"state.json.tmp", false},
      {"state.json", false},
      {"settings.json.tmp", false},
      // The tidying's part files of earlier versions.
      {"WoWCombatLog-121726_223709.zip.part-0123456789ab", true},
      {".zip.part-0123456789ab", false},
      {"WoWCombatLog-121726_223709.txt.part-0123456789ab", false},
      {"WoWCombatLog-121726_223709.zip.part-0123456789a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAtomicTemp(c.name), c.temp) << c.name;

  // The writer's own temporaries are of that form (the name is in a failed rename's error).
  testsupport::TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp.Join("folder/inside"), 0700));
  auto failed = WriteFileAtomic(tmp.Join("folder"), "x", {.sync = false});
  ASSERT_FALSE(failed);
  std::string text = failed.error().Text();
  ASSERT_TRUE(text.starts_with("renaming " + tmp.Path() + "/")) << text;
  std::string name = text.substr(9 + tmp.Path().size() + 1);
  name = name.substr(0, name.find(' '));
  EXPECT_TRUE(IsAtomicTemp(name)) << name;
}

// Leftovers of killed writes go; a young temporary (a write in progress), files of other names,
// links and what lies deeper than asked stay.
TEST_F(OwnFiles, StaleTemporariesAreRemoved) {
  const WallTime now = std::chrono::system_clock::now();
  const WallTime old = now - 1h, young = now - 1min;
  struct Entry {
    std::string rel;
    WallTime changed;
    bool removed;
  } entries[] = {
      {"app.json.tmp-0123456789ab", old, true},
      {"app.json.tmp-aaaaaaaaaaaa", young, false},
      {"app.json", old, false},
      {"notes.tmp-zzzzzzzzzzzz", old, false},
      {"accounts/A/state.json.tmp-00000000ffff", old, true},
      {"accounts/A/state.json.tmp-11111111ffff", young, false},
      {"accounts/A/deeper/x.tmp-222222222222", old, false},  // three levels down
  };
  for (const Entry& e : entries) {
    write(e.rel);
    age(e.rel, e.changed);
  }
  // Named like a temporary but not a regular file, or reached only through a link.
  ASSERT_TRUE(MakeDirs(at("dir.tmp-333333333333"), 0700));
  age("dir.tmp-333333333333", old);
  link(at("app.json"), "link.tmp-444444444444");
  age("link.tmp-444444444444", old);
  const std::string elsewhere = other_.Join("y.tmp-555555555555");
  ASSERT_TRUE(WriteFileAtomic(elsewhere, "data", {.sync = false}));
  link(other_.Path(), "accounts/B");
  age("accounts/B/y.tmp-555555555555", old);

  std::vector<std::string> removed = RemoveStaleTemps(tmp_.Path(), 2, 10min, now);
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want;
  for (const Entry& e : entries) {
    EXPECT_EQ(Exists(at(e.rel)), !e.removed) << e.rel;
    if (e.removed) want.push_back(at(e.rel));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(Exists(at("dir.tmp-333333333333")));
  struct stat st{};
  EXPECT_EQ(::lstat(at("link.tmp-444444444444").c_str(), &st), 0);
  EXPECT_TRUE(Exists(elsewhere));
  EXPECT_TRUE(RemoveStaleTemps(at("missing"), 2, 10min, now).empty());
}

// The owner another user of the machine has here (nobody), for files "of another user"; only
// root can give a file away, so the tests that need one are skipped for other users.
constexpr uid_t kOtherUser = 65534;
bool canGiveAway() { return ::geteuid() == 0; }

// In a folder others can write, a temporary's name is no proof it is ours: another user's file of
// such a name, or a link (whoever owns it), stays; this user's own leftover goes.
TEST_F(OwnFiles, StaleTemporariesOfAnotherUserStay) {
  if (!canGiveAway()) GTEST_SKIP() << "giving a file to another user needs root";
  const WallTime old = std::chrono::system_clock::now() - 1h;
  write("mine.tmp-0123456789ab");
  write("theirs.tmp-0123456789ab");
  ASSERT_EQ(::chown(at("theirs.tmp-0123456789ab").c_str(), kOtherUser, kOtherUser), 0);
  const std::string target = other_.Join("x.tmp-0123456789ab");
  ASSERT_TRUE(WriteFileAtomic(target, "player's", {.sync = false}));
  link(target, "x.tmp-0123456789ab");
  link(target, "y.tmp-0123456789ab");
  ASSERT_EQ(::lchown(at("y.tmp-0123456789ab").c_str(), kOtherUser, kOtherUser), 0);
  for (std::string_view rel : {"mine.tmp-0123456789ab", "theirs.tmp-0123456789ab",
                               "x.tmp-0123456789ab", "y.tmp-0123456789ab"})
    age(rel, old);
  EXPECT_EQ(RemoveStaleTemps(tmp_.Path(), 0, 10min, std::chrono::system_clock::now()),
            std::vector<std::string>{at("mine.tmp-0123456789ab")});
  struct stat st{};
  for (std::string_view rel :
       {"theirs.tmp-0123456789ab", "x.tmp-0123456789ab", "y.tmp-0123456789ab"})
    EXPECT_EQ(::lstat(at(rel).c_str(), &st), 0) << rel;
  EXPECT_EQ(ReadFile(target, 64).value(), "player's");
}

// A link on the way below the root is followed only when this user or root owns it; the root
// itself, missing parts and plain folders pass.
TEST_F(OwnFiles, CheckOwnLinksRefusesLinksOfAnotherUser) {
  if (!canGiveAway()) GTEST_SKIP() << "giving a link to another user needs root";
  ASSERT_TRUE(MakeDirs(at("game/Interface/AddOns/plain"), 0755));
  ASSERT_TRUE(MakeDirs(other_.Join("player/deeper"), 0755));
  link(other_.Join("player"), "game/Interface/AddOns/mine");
  link(other_.Join("player"), "game/Interface/AddOns/theirs");
  ASSERT_EQ(::lchown(at("game/Interface/AddOns/theirs").c_str(), kOtherUser, kOtherUser), 0);
  link(other_.Join("player/file"), "game/Interface/AddOns/plain/file");
  ASSERT_EQ(::lchown(at("game/Interface/AddOns/plain/file").c_str(), kOtherUser, kOtherUser), 0);
  // The root reached through another user's link: the caller's choice.
  link(at("game"), "linked game");
  ASSERT_EQ(::lchown(at("linked game").c_str(), kOtherUser, kOtherUser), 0);
  const std::string game = at("game");
  struct Case {
    std::string root, rel, err;  // err empty: passes
  } cases[] = {
      {game, "Interface/AddOns/plain", ""},
      {game, "Interface/AddOns/plain/missing/below", ""},
      {game, "Interface/AddOns/mine/deeper", ""},
      {at("linked game"), "Interface/AddOns/plain", ""},
      {game, "Interface/AddOns/theirs",
       game + "/Interface/AddOns/theirs is a symbolic link of another user (uid 65534); not "
              "following it"},
      {game, "Interface/AddOns/theirs/deeper",
       game + "/Interface/AddOns/theirs is a symbolic link of another user (uid 65534); not "
              "following it"},
      {game, "Interface/AddOns/plain/file",
       game + "/Interface/AddOns/plain/file is a symbolic link of another user (uid 65534); not "
              "following it"},
  };
  for (const Case& c : cases) {
    auto r = CheckOwnLinks(c.root, c.rel);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.rel << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_TRUE(Is(r.error(), ErrForeignLink));
  }
  // Given back to this user, the same link may be followed.
  ASSERT_EQ(::lchown(at("game/Interface/AddOns/theirs").c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_TRUE(CheckOwnLinks(game, "Interface/AddOns/theirs/deeper"));
  // In a folder others may write, a link of this user is not followed either: any of them may
  // have moved it there.
  ASSERT_EQ(::chmod(at("game/Interface/AddOns").c_str(), 0775), 0);
  auto moved = CheckOwnLinks(game, "Interface/AddOns/mine/deeper");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(),
            game +
                "/Interface/AddOns/mine is a symbolic link in a folder other users may write; "
                "not following it");
  EXPECT_TRUE(Is(moved.error(), ErrForeignLink));
  EXPECT_TRUE(CheckOwnLinks(game, "Interface/AddOns/plain/missing"));
}

// Folders and files that others may write to are made 0700 and 0600, down to the depth asked;
// readable-only modes, links and their targets stay as they are.
TEST_F(OwnFiles, TightenModesOfOpenFolders) {
  write("app.json", 0666);
  write("app.log", 0644);
  write("accounts/A/key.bin", 0660);
  write("accounts/A/deeper/x", 0666);
  const std::string target = other_.Join("target");
  ASSERT_TRUE(WriteFileAtomic(target, "data", {.mode = 0666, .sync = false}));
  link(target, "accounts/A/linked");
  chmod("accounts/A/deeper", 0777);
  chmod("accounts/A", 0775);
  chmod("accounts", 0755);
  chmod("", 0777);

  auto changed = TightenModes(tmp_.Path(), 2);
  ASSERT_TRUE(changed) << changed.error().Text();
  std::vector<std::string> want = {tmp_.Path(), at("app.json"), at("accounts/A"),
                                   at("accounts/A/key.bin")};
  std::sort(want.begin(), want.end());
  std::sort(changed->begin(), changed->end());
  EXPECT_EQ(*changed, want);
  EXPECT_EQ(mode(""), 0700u);
  EXPECT_EQ(mode("app.json"), 0600u);
  EXPECT_EQ(mode("app.log"), 0644u);
  EXPECT_EQ(mode("accounts"), 0755u);
  EXPECT_EQ(mode("accounts/A"), 0700u);
  EXPECT_EQ(mode("accounts/A/key.bin"), 0600u);
  EXPECT_EQ(mode("accounts/A/deeper"), 0777u);  // three levels down
  EXPECT_EQ(mode("accounts/A/deeper/x"), 0666u);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // Once private, nothing more changes; a missing folder changes nothing.
  auto again = TightenModes(tmp_.Path(), 2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto missing = TightenModes(at("missing"), 2);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace ostrel::base
