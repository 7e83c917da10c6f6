#include "internal/platform/folderwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/testsupport/testsupport.h"

namespace ostrel::platform {
namespace {

using testsupport::MakeDir;
using testsupport::TempDir;
using testsupport::WriteFile;

struct seen {
  bool any;
  bool folders;
  friend bool operator==(const seen&, const seen&) = default;
};
void PrintTo(const seen& s, std::ostream* os) {
  *os << "{any " << s.any << ", folders " << s.folders << "}";
}

seen drain(FolderWatch& w) {
  FolderWatch::Changes c = w.Drain();
  return {c.any, c.folders};
}

constexpr seen kNothing{false, false};
constexpr seen kEntry{true, false};
constexpr seen kFolder{true, true};

TEST(FolderWatch, NothingBeforeTheFirstWatch) {
  FolderWatch w;
  EXPECT_FALSE(w.Complete());
  EXPECT_EQ(drain(w), kNothing);
}

// Each change made in a watched folder, and what a Drain then says; a second Drain finds the
// events gone.
TEST(FolderWatch, SeesEachKindOfChangeOnce) {
  TempDir tmp("watched dir");
  const std::string dir = MakeDir(tmp.Join("a"));
  WriteFile(dir + "/old.lua", "x = 1\n");
  MakeDir(dir + "/sub");
  struct Case {
    const char* what;
    std::function<void()> change;
    seen want;
  } cases[] = {
      {"a file written", [&] { WriteFile(dir + "/new.lua", "y = 2\n"); }, kEntry},
      {"a file appended to", [&] { std::ofstream(dir + "/old.lua", std::ios::app) << "z = 3\n"; },
       kEntry},
      {"a file touched",
       [&] { testsupport::SetModTime(dir + "/old.lua", testsupport::At(1700000000)); }, kEntry},
      {"a file renamed",
       [&] { ASSERT_EQ(std::rename((dir + "/new.lua").c_str(), (dir + "/n2.lua").c_str()), 0); },
       kEntry},
      {"a file removed", [&] { ASSERT_EQ(::unlink((dir + "/n2.lua").c_str()), 0); }, kEntry},
      {"a folder made", [&] { MakeDir(dir + "/made"); }, kFolder},
      {"a folder renamed",
       [&] { ASSERT_EQ(std::rename((dir + "/made").c_str(), (dir + "/moved").c_str()), 0); },
       kFolder},
      {"a folder removed", [&] { ASSERT_EQ(::rmdir((dir + "/moved").c_str()), 0); }, kFolder},
      // Not recursive: what happens inside a sub-folder is not the watched folder's change.
      {"a file written in a sub-folder", [&] { WriteFile(dir + "/sub/deep.lua", "d = 1\n"); },
       kNothing},
  };
  FolderWatch w;
  ASSERT_TRUE(w.Watch({dir}).has_value());
  EXPECT_TRUE(w.Complete());
  EXPECT_EQ(drain(w), kNothing);
  for (Case& c : cases) {
    c.change();
    EXPECT_EQ(drain(w), c.want) << c.what;
    EXPECT_EQ(drain(w), kNothing) << c.what << ", drained";
  }
}

TEST(FolderWatch, AFolderNotThereIsCoveredByItsParent) {
  TempDir tmp;
  const std::string root = MakeDir(tmp.Join("game"));
  const std::string wtf = root + "/WTF";
  const std::string account = wtf + "/Account";  // neither is there yet
  FolderWatch w;
  ASSERT_TRUE(w.Watch({root, wtf, account}).has_value());
  EXPECT_TRUE(w.Complete());
  MakeDir(account);  // WTF appears in the watched game folder
  EXPECT_EQ(drain(w), kFolder);
  // Renewed, the new folders are watched themselves.
  ASSERT_TRUE(w.Watch({root, wtf, account}).has_value());
  WriteFile(account + "/x.txt", "x");
  EXPECT_EQ(drain(w), kEntry);

  // Without its parent in the set, a missing folder can't be covered.
  FolderWatch alone;
  auto r = alone.Watch({root, tmp.Join("elsewhere/missing")});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("missing"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(alone.Complete());
  // What could be watched still is.
  WriteFile(root + "/y.txt", "y");
  EXPECT_EQ(drain(alone), kEntry);
}

TEST(FolderWatch, AWatchedFolderRemovedOrMovedAway) {
  TempDir tmp;
  const std::string top = MakeDir(tmp.Join("top"));
  const std::string sub = MakeDir(top + "/sub");
  FolderWatch w;
  ASSERT_TRUE(w.Watch({top, sub}).has_value());
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  EXPECT_EQ(drain(w), kFolder);
  EXPECT_FALSE(w.Complete());  // its watch is gone
  // Renewed: the folder is covered by its parent and seen when it comes back.
  ASSERT_TRUE(w.Watch({top, sub}).has_value());
  EXPECT_TRUE(w.Complete());
  MakeDir(sub);
  EXPECT_EQ(drain(w), kFolder);
  ASSERT_TRUE(w.Watch({top, sub}).has_value());
  WriteFile(sub + "/f", "1");
  EXPECT_EQ(drain(w), kEntry);

  // Moved away, with only the folder itself watched: its own move is the folder event.
  FolderWatch only;
  ASSERT_TRUE(only.Watch({sub}).has_value());
  ASSERT_EQ(std::rename(sub.c_str(), tmp.Join("elsewhere").c_str()), 0);
  EXPECT_EQ(drain(only), kFolder);
}

TEST(FolderWatch, AFolderDroppedFromTheSetTellsNothingMore) {
  TempDir tmp;
  const std::string a = MakeDir(tmp.Join("a"));
  const std::string b = MakeDir(tmp.Join("b"));
  FolderWatch w;
  ASSERT_TRUE(w.Watch({a, b + "/"}).has_value());  // a trailing slash names the same folder
  WriteFile(b + "/1", "1");
  EXPECT_EQ(drain(w), kEntry);
  ASSERT_TRUE(w.Watch({a}).has_value());
  WriteFile(b + "/2", "2");
  ASSERT_EQ(::rmdir(MakeDir(b + "/c").c_str()), 0);
  EXPECT_EQ(drain(w), kNothing);
  // The folder kept keeps its watch across the renewal: a change made before the Watch is seen.
  WriteFile(a + "/3", "3");
  ASSERT_TRUE(w.Watch({a, b}).has_value());
  EXPECT_EQ(drain(w), kEntry);
}

// A failure other than a folder not there (here a name longer than the file system allows, as
// root reads every folder) is reported; the rest of the set is watched.
TEST(FolderWatch, AFolderThatCannotBeWatchedIsReported) {
  TempDir tmp;
  const std::string a = MakeDir(tmp.Join("a"));
  const std::string tooLong = a + "/" + std::string(300, 'x');
  FolderWatch w;
  auto r = w.Watch({a, tooLong});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("watching " + tooLong), std::string::npos) << r.error().Text();
  EXPECT_FALSE(w.Complete());
  WriteFile(a + "/f", "1");
  EXPECT_EQ(drain(w), kEntry);
}

TEST(FolderWatch, AFolderThatCannotBeReadIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir tmp;
  const std::string a = MakeDir(tmp.Join("a"));
  const std::string shut = MakeDir(tmp.Join("shut"));
  ASSERT_EQ(::chmod(shut.c_str(), 0), 0);
  FolderWatch w;
  auto r = w.Watch({a, shut});
  ::chmod(shut.c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("shut"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(w.Complete());
}

// More events than the kernel queues: the overflow counts as a change of everything.
TEST(FolderWatch, AnOverflowCountsAsAFolderChange) {
  long limit = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
  TempDir tmp;
  const std::string dir = MakeDir(tmp.Join("many"));
  FolderWatch w;
  ASSERT_TRUE(w.Watch({dir}).has_value());
  // Each touch of a file is one attribute event (two files in turn, since an event equal to the
  // one queued last is merged into it).
  const std::string files[] = {WriteFile(dir + "/f", "1"), WriteFile(dir + "/g", "1")};
  (void)drain(w);
  for (long i = 0; i <= limit + 10; ++i)
    ASSERT_EQ(::utimensat(AT_FDCWD, files[i % 2].c_str(), nullptr, 0), 0);
  EXPECT_EQ(drain(w), kFolder);
  EXPECT_EQ(drain(w), kNothing);
}

TEST(FolderWatch, WaitEndsOnAnEventOrTheWakerOrItsLimit) {
  using namespace std::chrono_literals;
  TempDir tmp;
  const std::string dir = MakeDir(tmp.Join("w"));
  FolderWatch w;
  EXPECT_FALSE(w.Wait(1h));  // no descriptor yet: nothing to wait on
  std::function<void()> wake = w.Waker();
  ASSERT_TRUE(wake);
  ASSERT_TRUE(w.Watch({dir}).has_value());
  EXPECT_FALSE(w.Wait(20ms));

  // An event made on another thread ends the wait; the event is left for Drain.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    WriteFile(dir + "/f", "1");
  });
  EXPECT_TRUE(w.Wait(60s));
  writer.join();
  EXPECT_EQ(drain(w), kEntry);
  // Events already waiting end it at once.
  WriteFile(dir + "/g", "1");
  EXPECT_TRUE(w.Wait(60s));
  EXPECT_EQ(drain(w), kEntry);

  // The waker, from another thread, ends it with nothing to drain; once taken, it is spent.
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    wake();
  });
  EXPECT_TRUE(w.Wait(60s));
  waker.join();
  EXPECT_EQ(drain(w), kNothing);
  EXPECT_FALSE(w.Wait(20ms));
  // A waker called before the wait ends the next one.
  wake();
  EXPECT_TRUE(w.Wait(60s));
}

TEST(FolderWatch, AWakerOutlivesItsWatch) {
  std::function<void()> wake;
  {
    FolderWatch w;
    wake = w.Waker();
  }
  ASSERT_TRUE(wake);
  wake();  // writes to its own descriptor, still open, and to nothing else
  wake();
}

TEST(FolderWatch, TheDescriptorIsCloseOnExecAndNonBlocking) {
  TempDir tmp;
  FolderWatch w;
  ASSERT_TRUE(w.Watch({tmp.Path()}).has_value());
  ASSERT_TRUE(w.Waker());
  int found = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target) != "anon_inode:inotify" &&
        std::string(target) != "anon_inode:[eventfd]")
      continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  EXPECT_GE(found, 2);
}

}  // namespace
}  // namespace ostrel::platform
