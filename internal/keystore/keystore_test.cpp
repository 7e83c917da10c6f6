/*
 * Checks key files on a real file system: creation when absent, loading, seed replacement, refusal
 * of unusual files, races between processes and threads, and death in the middle of a write. The
 * fixture gives each test its own configuration folder and restores the hard-link hook, which some
 * tests swap to force creation through lock and rename. Many tests compare the folder's listing as
 * well as the file's bytes, because left-over temporaries and lock files tell which path was
 * taken. Forked racers hand their results back through files, and crash tests judge the child by
 * its wait status.
 */
#include "internal/keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/platform/seal.h"
#include "internal/testsupport/crash.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::keystore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The environment variable and linkFile belong to the whole process, so TearDown puts them back;
// it runs after a failed ASSERT too, and later tests don't inherit them.
class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test seals under a wrapping key of its own.
    config_ = tmp_.Join("config");
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    // Only the path is formed here. Creating a key has to make the missing folders itself, while
    // tests that place links or pipes make the folder first.
    dir_ = tmp_.Join("data/accounts/Main");
    path_ = dir_ + "/key.bin";
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    linkFile = ::link;
  }

  std::vector<std::string> files() { return testsupport::List(dir_); }

  testsupport::TempDir tmp_;
  std::string config_, dir_, path_;
};

TEST_F(KeystoreTest, CreatesOnceThenLoads) {
  auto first = LoadOrCreate(path_);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(testsupport::FileMode(path_), 0600);
  EXPECT_EQ(testsupport::FileMode(dir_), 0700);
  // Only the key file: no temporary left, and no lock file when the link worked.
  EXPECT_THAT(files(), ElementsAre("key.bin"));

  std::string blob = testsupport::ReadFile(path_);
  // The seed takes 32 bytes and sealing adds 24 + 16, so the file is 72 bytes long.
  EXPECT_EQ(blob.size(), 24u + 32u + 16u);
  EXPECT_EQ(platform::Unseal(blob).value_or(""), first->key.Seed());

  auto again = LoadOrCreate(path_);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key.Seed(), first->key.Seed());
  EXPECT_EQ(again->key.ID(), first->key.ID());
  // Unchanged bytes show that the second call only read the file and did not seal the same seed
  // again.
  EXPECT_EQ(testsupport::ReadFile(path_), blob);
}

TEST_F(KeystoreTest, LoadOrCreateSeed) {
  std::string seedPath = dir_ + "/addon-seed.bin";
  auto made = LoadOrCreateSeed(seedPath);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->seed.size(), 32u);
  auto again = LoadOrCreateSeed(seedPath);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->seed, made->seed);
  // A seed file is an ordinary key file: LoadOrCreateSeed makes a whole key and hands out its
  // seed, so load can open it.
  EXPECT_EQ(load(seedPath)->Seed(), made->seed);
}

TEST_F(KeystoreTest, UnreadableKeyFilesGiveReadingKeyAndStay) {
  std::string otherUser;
  {
    // A file sealed under another user's wrapping key.
    ::setenv("XDG_CONFIG_HOME", tmp_.Join("other-user").c_str(), 1);
    auto blob = platform::Seal(std::string(32, 'k'));
    ASSERT_TRUE(blob.has_value());
    otherUser = *blob;
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  auto good = platform::Seal(std::string(32, 'g'));
  ASSERT_TRUE(good.has_value());
  // This one unseals without error and is refused a step later, when the key is made from the
  // seed.
  auto shortSeed = platform::Seal(std::string(31, 's'));
  ASSERT_TRUE(shortSeed.has_value());
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"another user's", otherUser, "another user or damaged"},
      {"damaged", good->substr(0, 30) + "X" + good->substr(31), "another user or damaged"},
      {"truncated", good->substr(0, good->size() - 1), "another user or damaged"},
      {"empty", "", "too short"},
      {"a 31-byte seed", *shortSeed, "seed is 31 bytes, want 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(path_, c.bytes);
    auto got = LoadOrCreate(path_);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith("reading key " + path_ + ": "));
    EXPECT_THAT(got.error().Text(), HasSubstr(c.cause));
    EXPECT_EQ(testsupport::ReadFile(path_), c.bytes);  // never replaced
    // ReplaceSeed opens the current key before it compares old, so a file it can't open stops it
    // before any write. In the first case old is the very seed sealed in the file, and that does
    // not help.
    EXPECT_FALSE(ReplaceSeed(path_, std::string(32, 'k')).has_value());
    EXPECT_EQ(testsupport::ReadFile(path_), c.bytes);
  }
}

TEST_F(KeystoreTest, OtherReadErrorsAreNotTreatedAsMissing) {
  // A folder where the key file should be can't be read, and must not be replaced.
  testsupport::MakeDir(path_);
  // The read fails with something other than ErrNotExist, so LoadOrCreate returns before it
  // generates a key or writes a temporary.
  auto got = LoadOrCreate(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), base::ErrNotExist));
  EXPECT_THAT(files(), ElementsAre("key.bin"));
}

// A key file that is a link to a device or a pipe, or far larger than any sealed key, is refused
// at once (never read without end, never waited on) and left in place.
TEST_F(KeystoreTest, RefusesKeyFilesThatAreNotSmallFiles) {
  testsupport::MakeDir(dir_);
  std::string fifo = tmp_.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    // Run at this case's turn, after the previous case's file has been unlinked from the same
    // path.
    std::function<void()> make;
    const char* want;
  };
  // A key file is never reached through a link: a link to another account's key would make
  // both accounts sign with one key.
  std::string other = tmp_.Join("data/accounts/Other/key.bin");
  // The link's target is a valid key, so the link itself is the only reason left to refuse it.
  ASSERT_TRUE(LoadOrCreate(other).has_value());
  // The link to nothing matters most for creation: taken for a missing file, it would send
  // LoadOrCreate on to make a new key. The last case has 1048576 bytes against the limit of 64 <<
  // 10 = 65536.
  const std::vector<Case> cases = {
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path_.c_str()), 0); },
       " is a symbolic link; refusing to follow it"},
      {"a link to a pipe", [&] { ASSERT_EQ(::symlink(fifo.c_str(), path_.c_str()), 0); },
       " is a symbolic link; refusing to follow it"},
      {"a link to another account's key",
       [&] { ASSERT_EQ(::symlink(other.c_str(), path_.c_str()), 0); },
       " is a symbolic link; refusing to follow it"},
      {"a link to nothing",
       [&] { ASSERT_EQ(::symlink(tmp_.Join("gone").c_str(), path_.c_str()), 0); },
       " is a symbolic link; refusing to follow it"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); },
       " is not a regular file (a pipe)"},
      {"a 1 MiB file", [&] { testsupport::WriteFile(path_, std::string(1 << 20, 'k')); },
       ": file larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    c.make();
    auto key = LoadOrCreate(path_);
    ASSERT_FALSE(key.has_value());
    // The whole text is compared because read errors come back unchanged, without the "reading
    // key" prefix that unseal and key errors get.
    EXPECT_EQ(key.error().Text(), path_ + c.want);
    auto seed = LoadOrCreateSeed(path_);
    ASSERT_FALSE(seed.has_value());
    EXPECT_EQ(seed.error().Text(), path_ + c.want);
    EXPECT_THAT(files(), ElementsAre("key.bin"));
    // Called after the listing is checked, because ReplaceSeed takes the lock, and so creates
    // key.bin.lock, before it reads. The lock file is unlinked below so that the next case again
    // lists one name.
    auto replaced = ReplaceSeed(path_, std::string(32, 'k'));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().Text(), path_ + c.want);
    ::unlink((path_ + ".lock").c_str());
  }
}

TEST_F(KeystoreTest, ReplaceSeed) {
  std::string seedPath = dir_ + "/addon-seed.bin";
  auto made = LoadOrCreateSeed(seedPath);
  ASSERT_TRUE(made.has_value());
  std::string before = testsupport::ReadFile(seedPath);

  // Stale or malformed seeds get the current seed back and change nothing.
  for (const std::string& old :
       {std::string(32, '\0'), made->seed.substr(0, 31), made->seed + "x", std::string()}) {
    // Only the 32-byte value reaches the byte comparison; lengths 31, 33 and 0 are turned away by
    // the size check before it.
    auto got = ReplaceSeed(seedPath, old);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, made->seed);
    EXPECT_EQ(testsupport::ReadFile(seedPath), before);
  }

  auto fresh = ReplaceSeed(seedPath, made->seed);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_NE(*fresh, made->seed);
  EXPECT_EQ(load(seedPath)->Seed(), *fresh);
  EXPECT_EQ(testsupport::FileMode(seedPath), 0600);
  // The lock file stays after the replacement, as lock files are not deleted; the temporary is
  // gone.
  EXPECT_THAT(files(), ElementsAre("addon-seed.bin", "addon-seed.bin.lock"));

  // The caller still holding the first seed now receives the new one.
  EXPECT_EQ(ReplaceSeed(seedPath, made->seed).value_or(""), *fresh);
}

TEST_F(KeystoreTest, ReplaceSeedOfMissingFile) {
  auto got = ReplaceSeed(dir_ + "/addon-seed.bin", std::string(32, 'a'));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
  // The lock is taken before the read, so a failed replacement of a missing file still leaves its
  // lock file, and no seed file is created.
  EXPECT_THAT(files(), ElementsAre("addon-seed.bin.lock"));
}

TEST_F(KeystoreTest, WriteTemp) {
  testsupport::MakeDir(dir_);
  auto tmp = writeTemp(path_, "bytes");
  ASSERT_TRUE(tmp.has_value());
  EXPECT_THAT(*tmp, StartsWith(path_ + ".tmp"));
  // The program's one temporary: a name the start's clean-up finds.
  EXPECT_TRUE(base::IsAtomicTemp(tmp->substr(tmp->rfind('/') + 1))) << *tmp;
  EXPECT_EQ(testsupport::ReadFile(*tmp), "bytes");
  EXPECT_EQ(testsupport::FileMode(*tmp), 0600);
  // The first temporary still exists here. Names must differ so that two creators of one target
  // don't write into the same file.
  auto second = writeTemp(path_, "bytes");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *tmp);
  // writeTemp opens the target's folder but does not make it; createFile does that before calling
  // it.
  EXPECT_FALSE(writeTemp(tmp_.Join("no/such/folder/key.bin"), "x").has_value());
}

TEST_F(KeystoreTest, CreateFileKeepsAnExistingFile) {
  testsupport::WriteFile(path_, "first");
  auto got = createFile(path_, "second");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrExist));
  EXPECT_EQ(testsupport::ReadFile(path_), "first");
  // The link failed with EEXIST, which ends createFile at once: the temporary is removed and the
  // lock path, which would leave key.bin.lock, is not entered.
  EXPECT_THAT(files(), ElementsAre("key.bin"));
}

// Acts as a file system without hard links. createFile reads errno right after the call and takes
// a value other than EEXIST as the sign to go on under the lock, so errno must be set here.
int refuseLink(const char*, const char*) {
  errno = EPERM;
  return -1;
}

TEST_F(KeystoreTest, CreateFileWithoutHardLinks) {
  linkFile = refuseLink;
  ASSERT_TRUE(createFile(path_, "first").has_value());
  EXPECT_EQ(testsupport::ReadFile(path_), "first");
  EXPECT_EQ(testsupport::FileMode(path_), 0600);
  EXPECT_THAT(files(), ElementsAre("key.bin", "key.bin.lock"));

  // Now the check under the lock finds the file and gives the same ErrExist as a failed link.
  // Without that check the rename would overwrite "first".
  auto again = createFile(path_, "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrExist));
  EXPECT_EQ(testsupport::ReadFile(path_), "first");
  EXPECT_THAT(files(), ElementsAre("key.bin", "key.bin.lock"));

  // The whole LoadOrCreate on such a file system.
  auto made = LoadOrCreate(dir_ + "/addon-seed.bin");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->created);
  auto loaded = LoadOrCreate(dir_ + "/addon-seed.bin");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->created);
  EXPECT_EQ(loaded->key.Seed(), made->key.Seed());
}

TEST_F(KeystoreTest, CreateFileWhenLinkAndLockBothFail) {
  linkFile = refuseLink;
  testsupport::MakeDir(path_ + ".lock");  // a folder can't be opened for writing
  auto got = createFile(path_, "x");
  ASSERT_FALSE(got.has_value());
  // Both causes must show: the link error leads and the lock error follows in brackets.
  EXPECT_THAT(got.error().Text(),
              ::testing::MatchesRegex("linking .*key\\.bin\\.tmp-[0-9a-f]+ to .*key\\.bin: "
                                      "Operation not permitted \\(and locking: .*\\)"));
  // Only the folder made above remains; the temporary is removed when createFile returns its
  // error.
  EXPECT_THAT(files(), ElementsAre("key.bin.lock"));
}

// Runs fn in kChildren processes released at the same instant; returns each one's output line.
template <class F>
std::vector<std::string> race(const testsupport::TempDir& tmp, int children, F fn) {
  // The pipe is a starting gate: children block in read until the last write end is closed, then
  // all get end of file together.
  int go[2];
  if (::pipe(go) != 0) ADD_FAILURE() << "pipe";
  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c) {
    pid_t pid = ::fork();
    if (pid < 0) ADD_FAILURE() << "fork";
    if (pid == 0) {
      ::close(go[1]);
      char ch;
      // End of file gives 0, so another result is a failure. The child had to close its own copy
      // of the write end first, or it would wait on itself.
      if (::read(go[0], &ch, 1) != 0) ::_exit(1);
      // The child works on a copy of the parent's memory, so its answer travels through a file:
      // out0 for the first child, out1 for the next.
      std::string out = fn();
      if (!base::WriteFileAtomic(tmp.Join("out" + std::to_string(c)), out, {.sync = false}))
        ::_exit(2);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::string> outs;
  for (int c = 0; c < children; ++c) {
    int status = 0;
    // Waiting for the child before reading its file ensures the file is finished.
    EXPECT_EQ(::waitpid(pids[c], &status, 0), pids[c]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    outs.push_back(testsupport::ReadFile(tmp.Join("out" + std::to_string(c))));
  }
  return outs;
}

TEST_F(KeystoreTest, RacingProcessesEndWithOneKey) {
  // The wrapping key is made first, so the race is about the key file alone.
  ASSERT_TRUE(platform::Seal("").has_value());
  for (bool links : {true, false}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << "links " << links << " round " << round);
      // Set before the fork, so the children inherit the choice of link function.
      linkFile = links ? ::link : refuseLink;
      // A new folder each round, such as r12 for links true and round 2, so the racers compete to
      // make the folder as well.
      std::string path = dir_ + "/r" + std::to_string(links) + std::to_string(round) + "/key.bin";
      auto outs = race(tmp_, 6, [&] {
        auto got = LoadOrCreate(path);
        if (!got) return "error " + got.error().Text();
        return std::string(got->created ? "created " : "loaded ") +
               base::HexEncode(got->key.Seed());
      });
      int created = 0;
      std::set<std::string> seeds;
      for (const std::string& out : outs) {
        ASSERT_THAT(out, ::testing::Not(StartsWith("error"))) << out;
        created += out.starts_with("created ");
        // A line is "created " or "loaded " followed by the seed in hex; the part after the space
        // goes into the set, so equal seeds collapse to one.
        seeds.insert(out.substr(out.find(' ') + 1));
      }
      // One racer's file wins; the others drop any key they generated and load the winner's, hence
      // a single seed among six answers.
      EXPECT_EQ(created, 1);
      ASSERT_EQ(seeds.size(), 1u);
      EXPECT_EQ(base::HexEncode(load(path)->Seed()), *seeds.begin());
      auto left = testsupport::List(path.substr(0, path.rfind('/')));
      if (links)
        EXPECT_THAT(left, ElementsAre("key.bin"));
      else
        EXPECT_THAT(left, ElementsAre("key.bin", "key.bin.lock"));
    }
  }
}

TEST_F(KeystoreTest, RacingThreadsEndWithOneKey) {
  ASSERT_TRUE(platform::Seal("").has_value());
  std::vector<std::string> seeds(6);
  // Each thread writes only its own element, so no lock is needed. With vector<bool> neighbouring
  // elements could share a byte and the writes would conflict.
  std::vector<int> created(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto got = LoadOrCreate(path_);
      if (!got) return;
      seeds[t] = got->key.Seed();
      created[t] = got->created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seeds.begin(), seeds.end()).size(), 1u);
  EXPECT_EQ(created[0] + created[1] + created[2] + created[3] + created[4] + created[5], 1);
  // A thread that failed leaves its seed empty. Should every thread fail, the set would still have
  // one member, and this length check would tell.
  EXPECT_EQ(seeds[0].size(), 32u);
}

TEST_F(KeystoreTest, RacingReplaceSeedReplacesOnce) {
  std::string seedPath = dir_ + "/addon-seed.bin";
  auto made = LoadOrCreateSeed(seedPath);
  ASSERT_TRUE(made.has_value());
  // All six pass the same old seed. The first to get the lock replaces it; for the rest old no
  // longer matches, so they are given the seed now in place.
  auto outs = race(tmp_, 6, [&] {
    auto got = ReplaceSeed(seedPath, made->seed);
    return got ? base::HexEncode(*got) : "error " + got.error().Text();
  });
  std::set<std::string> seeds(outs.begin(), outs.end());
  ASSERT_EQ(seeds.size(), 1u) << outs[0];
  EXPECT_NE(*seeds.begin(), base::HexEncode(made->seed));
  EXPECT_EQ(base::HexEncode(load(seedPath)->Seed()), *seeds.begin());
}

#if defined(__x86_64__)
// Runs fn in a child that dies at the given system calls; expects it to die there.
template <class F>
void crashAt(const std::vector<int>& nrs, F fn) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child after the fork, so the parent's own system calls are not affected.
    testsupport::DieAtSyscalls(nrs);
    fn();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that got through fn without making one of the calls exits with 0 and fails here, so a
  // step that no longer happens is noticed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
}

TEST_F(KeystoreTest, CrashWhileCreatingLeavesNoKeyFile) {
  // Sealing once beforehand makes the wrapping key, so the child dies while writing the key file
  // and not while preparing that.
  ASSERT_TRUE(platform::Seal("").has_value());
  // The steps follow createFile's order: write the temporary, flush it, link it. A step lists
  // several calls because any of them may do that work.
  const std::vector<std::vector<int>> steps = {
      {SYS_write, SYS_pwrite64, SYS_writev}, {SYS_fsync, SYS_fdatasync}, {SYS_link, SYS_linkat}};
  for (const auto& step : steps) {
    crashAt(step, [&] { (void)LoadOrCreate(path_); });
    EXPECT_FALSE(testsupport::Exists(path_));
    // A killed child runs no destructors, so its temporary can remain; the folder is emptied
    // before the next step.
    for (const std::string& f : files()) testsupport::RemoveAll(dir_ + "/" + f);
  }
  auto made = LoadOrCreate(path_);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->created);
}

TEST_F(KeystoreTest, CrashWhileReplacingLeavesTheOldSeed) {
  std::string seedPath = dir_ + "/addon-seed.bin";
  auto made = LoadOrCreateSeed(seedPath);
  ASSERT_TRUE(made.has_value());
  std::string before = testsupport::ReadFile(seedPath);
  const std::vector<std::vector<int>> steps = {{SYS_write, SYS_pwrite64, SYS_writev},
                                               {SYS_fsync, SYS_fdatasync},
                                               {SYS_rename, SYS_renameat, SYS_renameat2}};
  for (const auto& step : steps) {
    // The seed passed is still the current one after every crash, so each child gets as far as
    // writing. The lock of a dead child is freed by the kernel and does not block the next.
    crashAt(step, [&] { (void)ReplaceSeed(seedPath, made->seed); });
    // The new bytes go to a temporary first, so until the rename takes place the file must hold
    // exactly the old ones.
    EXPECT_EQ(testsupport::ReadFile(seedPath), before);
  }
  EXPECT_EQ(load(seedPath)->Seed(), made->seed);
}
#endif

}  // namespace
}  // namespace ostrel::keystore
