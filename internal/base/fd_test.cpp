/*
 * Exercises descriptor ownership and the full-count read and write helpers against real pipes and
 * temporary files. Pipe supplies a connected pair of descriptors, and the threaded tests use
 * waitFor to hold one side back until the other has reached a known state. That ordering is what
 * produces short reads, a read interrupted by a signal and a write larger than the pipe's buffer
 * on purpose. Failures are checked by the errno value carried in the returned error.
 */
#include "internal/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::base {
namespace {

// F_GETFD only queries the descriptor's flags, so the check changes nothing; on a closed number it
// fails with EBADF and gives -1.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Waits on a condition, with a limit only a hang reaches.
template <class F>
bool waitFor(F&& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the clock, so one that already holds returns true without a
  // wait.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r.reset(p[0]);
    w.reset(p[1]);
  }
  // Bytes written and not yet read.
  int pending() const {
    // Stays 0 if the ioctl fails, which callers would read as an empty pipe.
    int n = 0;
    ::ioctl(r.get(), FIONREAD, &n);
    return n;
  }
};

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  Pipe p;
  int fd = p.r.get();
  {
    // release() empties p.r first, so Pipe's destructor will not close the number a second time.
    UniqueFd a(p.r.release());
    EXPECT_FALSE(p.r);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.get(), fd);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));  // closed by the last owner only

  int w = p.w.get();
  int kept = p.w.release();
  EXPECT_EQ(kept, w);
  EXPECT_TRUE(isOpen(w));  // released, not closed
  UniqueFd again(kept);
  again.reset();
  EXPECT_FALSE(isOpen(w));
  EXPECT_TRUE(again.Close().has_value());  // nothing held
}

TEST(UniqueFd, CloseReportsTheFailure) {
  // Number 1048576. Wrapping it is harmless until the close, which the kernel refuses with EBADF.
  UniqueFd bogus(1 << 20);  // no such descriptor
  auto r = bogus.Close();
  ASSERT_FALSE(r);
  ASSERT_NE(As<Errno>(r.error()), nullptr);
  EXPECT_EQ(As<Errno>(r.error())->value, EBADF);
  EXPECT_EQ(r.error().Text(), std::strerror(EBADF));
  // The number is given up even though the close failed, so the destructor does not try it again.
  EXPECT_FALSE(bogus);
}

TEST(ReadFully, ShortReadsFromAPipeGoOnToTheCount) {
  Pipe p;
  ASSERT_TRUE(WriteFully(p.w.get(), "abc"));
  // Each piece is written only once the last was read, so the reader sees three short reads.
  std::thread writer([&] {
    EXPECT_TRUE(waitFor([&] { return p.pending() == 0; }));
    EXPECT_TRUE(WriteFully(p.w.get(), "defg"));
    EXPECT_TRUE(waitFor([&] { return p.pending() == 0; }));
    EXPECT_TRUE(WriteFully(p.w.get(), "hijkl-after"));
  });
  // Twelve bytes are 3 + 4 + 5: "abc", "defg" and "hijkl". The "-after" of the last write must
  // stay in the pipe, which shows that the read stops at its count.
  char buf[12] = {};
  auto got = ReadFully(p.r.get(), buf, sizeof buf);
  writer.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, sizeof buf);
  EXPECT_EQ(std::string(buf, sizeof buf), "abcdefghijkl");
}

TEST(ReadFully, StopsAtTheEnd) {
  Pipe p;
  ASSERT_TRUE(WriteFully(p.w.get(), "last"));
  // With the write end open, a read asking for 16 bytes would wait for more after the 4 of "last";
  // closing it turns that wait into end of file.
  p.w.reset();
  char buf[16];
  auto got = ReadFully(p.r.get(), buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "last");
  // A read that starts at the end is a success of zero bytes, not an error.
  got = ReadFully(p.r.get(), buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

std::atomic<int> signalled{0};
void onSignal(int) { signalled++; }

// The state letter of a thread of this process ('S' while it waits in a read).
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or ')'.
  // Searching from the back finds its true end: in "7 (a) b) S 1" the state is two characters
  // after the last ')'.
  size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

TEST(ReadFully, ReadInterruptedBySignalIsMadeAgain) {
  // A handler without SA_RESTART: a read waiting on an empty pipe fails with EINTR.
  struct sigaction sa{};
  struct sigaction old{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  Pipe p;
  std::atomic<pid_t> tid{0};
  // Written by the reader thread and looked at here only after join(), so it needs no lock.
  Result<size_t> got = 0;
  char buf[5] = {};
  std::thread reader([&] {
    tid = pid_t(::syscall(SYS_gettid));
    got = ReadFully(p.r.get(), buf, sizeof buf);
  });
  // The thread publishes its id just before the read, so sleeping after that is taken as waiting
  // on the empty pipe.
  ASSERT_TRUE(waitFor([&] { return tid != 0 && threadState(tid) == 'S'; }));
  int before = signalled;
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  ASSERT_TRUE(waitFor([&] { return signalled > before; }));
  // Sent only once the handler has run, so the signal finds the pipe still empty and the data can
  // come only from a repeated read.
  ASSERT_TRUE(WriteFully(p.w.get(), "after"));
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::string(buf, *got), "after");
}

TEST(ReadFullyAt, CountEndAndPositionKept) {
  testsupport::TempDir tmp;
  std::string path = testsupport::WriteFile(tmp.Path() + "/f", "0123456789");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  char buf[32];
  struct {
    int64_t offset;
    size_t n;
    // The cases cover the middle, the exact length, a count past the end (5 bytes remain from
    // offset 5), and offsets at and beyond the end, which give an empty text.
    std::string want;
  } cases[] = {{3, 4, "3456"}, {0, 10, "0123456789"}, {5, 32, "56789"}, {10, 4, ""}, {40, 4, ""}};
  for (const auto& c : cases) {
    auto got = ReadFullyAt(fd.get(), buf, c.n, c.offset);
    ASSERT_TRUE(got) << c.offset;
    EXPECT_EQ(std::string(buf, *got), c.want) << c.offset;
  }
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST(ReadFullyAt, ErrorsCarryTheirNumber) {
  Pipe p;
  char buf[4];
  auto got = ReadFullyAt(p.r.get(), buf, sizeof buf, 0);  // a pipe has no offsets
  ASSERT_FALSE(got);
  ASSERT_NE(As<Errno>(got.error()), nullptr);
  EXPECT_EQ(As<Errno>(got.error())->value, ESPIPE);
  // Reusing got replaces the earlier ESPIPE error, so the next check sees only this call's result.
  got = ReadFully(p.w.get(), buf, sizeof buf);  // the write end
  ASSERT_FALSE(got);
  EXPECT_EQ(As<Errno>(got.error())->value, EBADF);
  EXPECT_FALSE(Is(got.error(), ErrNotExist));
  EXPECT_TRUE(Is(ErrnoError(ENOENT), ErrNotExist));
}

TEST(WriteFully, EveryByteArrives) {
  testsupport::TempDir tmp;
  std::string path = tmp.Path() + "/w";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(WriteFully(fd.get(), "hello world"));
  ASSERT_TRUE(WriteFullyAt(fd.get(), "W", 6));
  ASSERT_TRUE(WriteFully(fd.get(), "!"));  // the position was not moved by the pwrite
  ASSERT_TRUE(fd.Close());
  EXPECT_EQ(testsupport::ReadFile(path), "hello World!");

  // More than a pipe holds, read on another thread: the writes go on until all is out.
  Pipe p;
  std::string big(1 << 20, 'x');
  // Marks bytes at uneven steps (0 is 'a', 4093 is 'l', since 4093 % 26 is 11), so lost or
  // reordered blocks show up in the comparison.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
  std::string read;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      auto got = ReadFully(p.r.get(), buf, sizeof buf);
      if (!got || *got == 0) break;
      read.append(buf, *got);
    }
  });
  ASSERT_TRUE(WriteFully(p.w.get(), big));
  // The 1048576 bytes fill the 8192-byte buffer exactly 128 times; closing the write end lets the
  // next read return 0 and end the reader's loop.
  p.w.reset();
  reader.join();
  EXPECT_EQ(read, big);

  auto bad = WriteFully(p.r.get(), "x");  // the read end
  ASSERT_FALSE(bad);
  EXPECT_EQ(As<Errno>(bad.error())->value, EBADF);
}

}  // namespace
}  // namespace ostrel::base
