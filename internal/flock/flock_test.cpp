/*
 * Exercises the exclusive file lock on real files in a temporary folder: what locking creates, how
 * moving and releasing hand the lock on, and how holders in threads and forked processes shut each
 * other out. Whether a lock is held is judged from outside, by a fixture helper that opens a
 * descriptor of its own and tries the lock without waiting. The contention tests raise a number in
 * a plain file by a read and a separate write under the lock, so the final number shows whether
 * turns overlapped.
 */
#include "internal/flock/flock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::flock {
namespace {

namespace fs = std::filesystem;

class FlockTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.Path(); }

  // Whether some other open file description holds the lock (probed without waiting).
  bool lockedElsewhere(const std::string& path) {
    // flock belongs to the open file description, so this fresh open conflicts even with a lock
    // held by this same process. Without O_CREAT a missing file gives false and is not created by
    // the probe.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB turns waiting into EWOULDBLOCK; another error does not count as busy. If the probe
    // gets the lock itself, closing the descriptor gives it back.
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
  }

  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(FlockTest, CreatesFolderAndEmptyFileAndLeavesThem) {
  std::string path = dir_ + "/a/b/state.json.lock";
  {
    // The inner block ends this lock's life, so the probe after it checks the release done by the
    // destructor.
    auto held = Lock(path);
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    EXPECT_TRUE(held->Held());
    EXPECT_TRUE(lockedElsewhere(path));
  }
  EXPECT_FALSE(lockedElsewhere(path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FlockTest, ExistingFileIsNotTruncated) {
  std::string path = dir_ + "/x.lock";
  // Lock opens with O_CREAT but without O_TRUNC, so bytes already in the file must survive.
  ASSERT_TRUE(base::WriteFileAtomic(path, "keep").has_value());
  {
    auto held = Lock(path);
    ASSERT_TRUE(held.has_value());
  }
  EXPECT_EQ(*base::ReadFile(path, 64), "keep");
}

TEST_F(FlockTest, ReleaseMoveAndAssignment) {
  std::string path = dir_ + "/x.lock";
  auto held = Lock(path);
  ASSERT_TRUE(held.has_value());
  Unlock moved = std::move(*held);
  // The result still contains an Unlock after the move, only an empty one, so it may be asked.
  EXPECT_FALSE(held->Held());
  EXPECT_TRUE(moved.Held());
  EXPECT_TRUE(lockedElsewhere(path));
  moved.Release();
  EXPECT_FALSE(moved.Held());
  EXPECT_FALSE(lockedElsewhere(path));
  moved.Release();  // a second release does nothing

  // This would wait without end if the lock above were still held, since a second Lock conflicts
  // even within one thread.
  auto again = Lock(path);
  ASSERT_TRUE(again.has_value());
  Unlock other;
  other = std::move(*again);
  EXPECT_TRUE(lockedElsewhere(path));
  other = Unlock();  // assigning over a held lock releases it
  EXPECT_FALSE(lockedElsewhere(path));
}

TEST_F(FlockTest, DescriptorIsCloseOnExec) {
  std::string path = dir_ + "/x.lock";
  auto held = Lock(path);
  ASSERT_TRUE(held.has_value());
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Entries here are links named after the descriptor number; a link that can't be read gives an
    // empty path and is skipped.
    if (fs::read_symlink(e.path(), ec) != fs::path(path)) continue;
    int fd = std::atoi(e.path().filename().c_str());
    int flags = ::fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    ++found;
  }
  // Without this count, a loop that matched no descriptor would pass.
  EXPECT_EQ(found, 1);
}

TEST_F(FlockTest, FolderThatCannotBeMadeIsAnError) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/file", "").has_value());
  auto held = Lock(dir_ + "/file/sub/x.lock");
  EXPECT_FALSE(held.has_value());
}

// Each taker increments a counter kept in a plain file with a read and a separate write; any
// overlap between two holders loses an increment.
void bumpCounter(const std::string& lockPath, const std::string& counterPath) {
  auto held = Lock(lockPath);
  // Aborting shows in a forked child's wait status, where the parent checks for it.
  if (!held) std::abort();
  auto text = base::ReadFile(counterPath, 64);
  int n = text && !text->empty() ? std::stoi(*text) : 0;
  // O_TRUNC empties the file before the write, so an overlapping reader could find it empty and
  // start again from 0.
  int fd = ::open(counterPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::string out = std::to_string(n + 1);
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::abort();
  ::close(fd);
}

TEST_F(FlockTest, ThreadsOfOneProcessTakeTurns) {
  std::string lockPath = dir_ + "/c.lock", counterPath = dir_ + "/c";
  constexpr int kThreads = 6, kRounds = 200;
  std::atomic<int> inside{0}, maxInside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto held = Lock(lockPath);
        ASSERT_TRUE(held.has_value());
        int now = ++inside;
        int seen = maxInside.load();
        // A failed exchange reloads seen, so the loop ends once now is stored or a value at least
        // as large is there.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        auto text = base::ReadFile(counterPath, 64);
        int n = text && !text->empty() ? std::stoi(*text) : 0;
        ASSERT_TRUE(base::WriteFileAtomic(counterPath, std::to_string(n + 1), {.sync = false}));
        // Counted down while held is still alive; after the release, the next holder could be
        // counted together with this one.
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(*base::ReadFile(counterPath, 64), std::to_string(kThreads * kRounds));
}

TEST_F(FlockTest, ProcessesTakeTurns) {
  std::string lockPath = dir_ + "/c.lock", counterPath = dir_ + "/c";
  constexpr int kChildren = 4, kRounds = 150;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves by _exit right after its rounds, so it does not go on to run the parent's
      // part of the test.
      for (int i = 0; i < kRounds; ++i) bumpCounter(lockPath, counterPath);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  // This process competes too.
  for (int i = 0; i < kRounds; ++i) bumpCounter(lockPath, counterPath);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Four children and the parent, 150 rounds each: 750.
  EXPECT_EQ(*base::ReadFile(counterPath, 64), std::to_string((kChildren + 1) * kRounds));
}

TEST_F(FlockTest, LockOfAKilledProcessIsReleased) {
  std::string lockPath = dir_ + "/c.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto held = Lock(lockPath);
    if (!held) ::_exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  // The parent has closed its write end, so a child that ends early gives 0 here instead of a read
  // that waits forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_TRUE(lockedElsewhere(lockPath));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // SIGKILL runs no destructor; the kernel closes the dead process's descriptors, which frees the
  // lock. Waiting first makes sure that has happened before the probe.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(lockedElsewhere(lockPath));
  auto held = Lock(lockPath);
  EXPECT_TRUE(held.has_value());
}

}  // namespace
}  // namespace ostrel::flock
