#include "internal/desktop/logs/growing_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/folder.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::desktop::detail {
namespace {

// A file of the given text and the lines each read of it gives.
class GrowingFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    return testsupport::WriteFile(tmp_.Path() + "/log.txt", text);
  }
  // One read with these limits from place; the lines given, one string each.
  std::vector<std::string> Read(filePlace& place, const readLimits& lim, readResult* res = nullptr,
                                const base::Context* ctx = nullptr, int stopAfterRuns = -1) {
    logFile f(tmp_.Path() + "/log.txt");
    EXPECT_TRUE(f.ok());
    std::vector<std::string> lines;
    int runs = 0;
    readResult r = reader_.read(
        f.fd(), place, lim,
        [&](std::string_view text, int64_t at) {
          EXPECT_EQ(at, place.offset);  // a run begins where the place stands
          size_t pos = 0;
          for (;;) {
            size_t nl = text.find('\n', pos);
            lines.emplace_back(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
          }
          return ++runs != stopAfterRuns;
        },
        ctx);
    if (res) *res = r;
    return lines;
  }

  testsupport::TempDir tmp_;
  lineReader reader_;
};

using Lines = std::vector<std::string>;

TEST_F(GrowingFile, CompleteLinesOnlyAcrossSteps) {
  Write("one\ntwo\r\n\nthree is longer than a step\nfour, unfinished");
  // Steps of 5 bytes: lines cross steps, and the 28-byte line grows the buffer.
  readLimits lim{.most = 1000, .line = 100, .step = 5};
  filePlace place;
  readResult r;
  EXPECT_EQ(Read(place, lim, &r), (Lines{"one", "two\r", "", "three is longer than a step"}));
  EXPECT_EQ(place.offset, 38);
  EXPECT_EQ(r.consumed, 38);
  EXPECT_EQ(r.read, 54);
  EXPECT_TRUE(r.lines);
  EXPECT_FALSE(place.skipping);

  // Nothing new: nothing given. The line's end comes: it is given.
  EXPECT_EQ(Read(place, lim, &r), Lines{});
  EXPECT_FALSE(r.lines);
  EXPECT_EQ(place.offset, 38);
  Write("one\ntwo\r\n\nthree is longer than a step\nfour, unfinished\n");
  EXPECT_EQ(Read(place, lim), Lines{"four, unfinished"});
  EXPECT_EQ(place.offset, 55);
}

TEST_F(GrowingFile, MostBoundsOneRead) {
  Write("aaaa\nbbbb\ncccc\n");
  filePlace place;
  readResult r;
  EXPECT_EQ(Read(place, {.most = 12, .line = 100, .step = 4}, &r), (Lines{"aaaa", "bbbb"}));
  EXPECT_EQ(r.read, 12);
  EXPECT_EQ(place.offset, 10);
  EXPECT_EQ(Read(place, {.most = 12, .line = 100, .step = 4}, &r), (Lines{"cccc"}));
  EXPECT_EQ(place.offset, 15);
}

TEST_F(GrowingFile, OverlongLineSkippedOverSeveralReads) {
  std::string text = "ok\n" + std::string(30, 'x') + "\nafter\n";
  Write(text);
  readLimits lim{.most = 10, .line = 10, .step = 4};
  filePlace place;
  readResult r;
  EXPECT_EQ(Read(place, lim, &r), Lines{"ok"});  // the long line waits for a read of its own
  EXPECT_EQ(r.overlongAt, -1);
  EXPECT_EQ(place.offset, 3);
  EXPECT_EQ(Read(place, lim, &r), Lines{});
  EXPECT_EQ(r.overlongAt, 3);
  EXPECT_TRUE(place.skipping);
  EXPECT_EQ(place.offset, 13);
  for (int64_t at : {23, 33}) {
    EXPECT_EQ(Read(place, lim, &r), Lines{});  // still inside it
    EXPECT_EQ(r.overlongAt, -1);
    EXPECT_EQ(place.offset, at);
  }
  EXPECT_EQ(Read(place, lim, &r), Lines{"after"});  // its end, then the next line
  EXPECT_FALSE(place.skipping);
  EXPECT_EQ(place.offset, int64_t(text.size()));
}

// Inside an overlong line, a hole of a sparse file is passed over without reading it, and counts
// towards a read's most all the same: the reads end where they would over the same bytes written
// out, and give the same lines.
TEST_F(GrowingFile, HoleInsideAnOverlongLineIsPassedOverUnread) {
  constexpr int64_t kHole = 64 << 20;
  constexpr int64_t kMost = 1 << 20;
  const std::string path = Write("ok\n" + std::string(100, 'x'));
  {
    base::UniqueFd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(w.get(), "x\nafter\n", 8, kHole), 8);
  }
  const int64_t size = kHole + 8;
  filePlace place;
  readResult r;
  EXPECT_EQ(Read(place, {.most = kMost, .line = 64, .step = 64}, &r), Lines{"ok"});
  EXPECT_EQ(r.overlongAt, 3);
  EXPECT_TRUE(place.skipping);
  EXPECT_EQ(place.offset, kMost);
  EXPECT_EQ(r.read + r.holes, kMost);
  int64_t read = r.read;
  EXPECT_EQ(Read(place, {.most = 2 * kHole, .line = 64, .step = 64}, &r), Lines{"after"});
  EXPECT_FALSE(place.skipping);
  EXPECT_EQ(place.offset, size);
  EXPECT_EQ(r.read + r.holes, size - kMost);
  read += r.read;
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (::lseek(f.get(), 0, SEEK_HOLE) < kHole) {
    EXPECT_LT(read, 1 << 20);  // a file system that tells holes apart: only the data was read
  } else {
    EXPECT_EQ(read, size);
  }
}

// A hole that runs to the file's end (a file made longer without writing, as a power loss can
// leave it) is passed over to the end inside an overlong line; the lines written after it later
// are read.
TEST_F(GrowingFile, HoleToTheEndInsideAnOverlongLineIsPassedOverUnread) {
  constexpr int64_t kSize = 64 << 20;
  const std::string path = Write("ok\n" + std::string(100, 'x'));
  ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
  filePlace place;
  readResult r;
  EXPECT_EQ(Read(place, {.most = 2 * kSize, .line = 4096, .step = 4096}, &r), Lines{"ok"});
  EXPECT_TRUE(place.skipping);
  EXPECT_EQ(place.offset, kSize);
  EXPECT_EQ(r.read + r.holes, kSize);
  int64_t read = r.read;
  {
    base::UniqueFd w(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(::write(w.get(), "x\nafter\n", 8), 8);
  }
  EXPECT_EQ(Read(place, {.most = 2 * kSize, .line = 4096, .step = 4096}, &r), Lines{"after"});
  EXPECT_FALSE(place.skipping);
  EXPECT_EQ(place.offset, kSize + 8);
  read += r.read;
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (::lseek(f.get(), 0, SEEK_HOLE) < kSize) {
    EXPECT_LT(read, 1 << 20);  // a file system that tells holes apart: only the data was read
  } else {
    EXPECT_EQ(read, kSize + 8);
  }
}

TEST_F(GrowingFile, OverlongLineEndsTheReadWhenNotSkipped) {
  Write("ok\n" + std::string(30, 'x') + "\nafter\n");
  filePlace place;
  readResult r;
  EXPECT_EQ(Read(place, {.most = 100, .line = 10, .step = 4, .skipOverlong = false}, &r),
            Lines{"ok"});
  EXPECT_TRUE(r.overlong);
  EXPECT_FALSE(place.skipping);
  EXPECT_EQ(place.offset, 3);
}

TEST_F(GrowingFile, EndOfARangeEndsItsLastLine) {
  Write("aaa\nbbb\nccccc\n");
  filePlace place;
  place.offset = 4;
  // Bytes 4 to 12: "bbb", then the start of the c line, however long, is a line too.
  EXPECT_EQ(Read(place, {.most = 8, .line = 4, .step = 2, .endEndsLine = true}),
            (Lines{"bbb", "cccc"}));
  EXPECT_EQ(place.offset, 12);
}

TEST_F(GrowingFile, SinkOrContextStopsTheRead) {
  Write("a\nb\nc\nd\n");
  filePlace place;
  readResult r;
  EXPECT_EQ(Read(place, {.most = 100, .line = 100, .step = 4}, &r, nullptr, 1), (Lines{"a", "b"}));
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(place.offset, 4);

  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_EQ(Read(place, {.most = 100, .line = 100, .step = 4}, &r, &ctx), Lines{});
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.read, 0);
  EXPECT_EQ(place.offset, 4);
}

// Whatever the step, a read gives what one read of the whole range gives: the same lines, the
// same place, the same overlong lines (for reads of at most `line` bytes, as the tail's and the
// General.log reader's are).
TEST_F(GrowingFile, StepsChangeNothing) {
  std::mt19937 rnd(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    int n = int(rnd() % 12);
    for (int i = 0; i < n; ++i) {
      text.append(rnd() % 4 == 0 ? rnd() % 40 : rnd() % 8, char('a' + i));
      if (rnd() % 6 != 0) text += '\n';
    }
    Write(text);
    const size_t line = 1 + rnd() % 24;
    const int64_t most = rnd() % 2 ? int64_t(line) : int64_t(1 + rnd() % line);
    struct outcome {
      Lines lines;
      std::vector<int64_t> offsets, overlong;
      bool skipping;
    };
    auto run = [&](size_t step) {
      outcome o;
      filePlace place;
      lineReader fresh;
      std::swap(reader_, fresh);
      for (int pass = 0; pass < 100 && place.offset < int64_t(text.size()); ++pass) {
        readResult r;
        for (std::string& l : Read(place, {.most = most, .line = line, .step = step}, &r))
          o.lines.push_back(std::move(l));
        o.offsets.push_back(place.offset);
        o.overlong.push_back(r.overlongAt);
        if (r.consumed == 0) break;
      }
      o.skipping = place.skipping;
      return o;
    };
    outcome whole = run(size_t(most));
    for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(7)}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " step " << step << " line " << line
                                        << " most " << most);
      outcome o = run(step);
      EXPECT_EQ(o.lines, whole.lines);
      EXPECT_EQ(o.offsets, whole.offsets);
      EXPECT_EQ(o.overlong, whole.overlong);
      EXPECT_EQ(o.skipping, whole.skipping);
    }
  }
}

TEST_F(GrowingFile, OpensOnlyRegularFilesWithoutWaiting) {
  std::string fifo = tmp_.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct {
    std::string path;
    bool ok, notRegular;
  } cases[] = {
      {Write("0123456789"), true, false},
      {fifo, false, true},  // no writer: a waiting open would hang here
      {tmp_.Path(), false, true},
      {"/dev/zero", false, true},
      {tmp_.Path() + "/missing", false, false},
  };
  for (const auto& c : cases) {
    logFile f(c.path);
    EXPECT_EQ(f.ok(), c.ok) << c.path;
    EXPECT_EQ(f.notRegular(), c.notRegular) << c.path;
  }
  logFile f(tmp_.Path() + "/log.txt");
  EXPECT_EQ(f.size(), 10);
  EXPECT_EQ(f.head(4), "0123");
  EXPECT_EQ(f.head(64), "0123456789");
  EXPECT_EQ(::fcntl(f.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// The combat log and General.log, opened in the Logs folder held: a file of more than one name
// in a folder others may write (a private file another user gave a second name there) is no log
// of the player's, passed over as what is not a regular file is (the readers' one warning); of
// one name again, it is read.
TEST_F(GrowingFile, AFileOfMoreNamesInAFolderOthersMayWriteIsNotOpened) {
  const std::string secret = testsupport::WriteFile(tmp_.Join("private/notes.txt"), "private\n");
  const std::string logs = testsupport::MakeDir(tmp_.Join("Logs"));
  ASSERT_EQ(::chmod(logs.c_str(), 0775), 0);
  auto held = base::Folder::Open(logs);
  ASSERT_TRUE(held) << held.error().Text();
  for (const char* name : {"WoWCombatLog-121526_100000.txt", "General.log"}) {
    SCOPED_TRACE(name);
    const std::string at = logs + "/" + name;
    ASSERT_EQ(::link(secret.c_str(), at.c_str()), 0);
    logFile f(*held, name);
    EXPECT_FALSE(f.ok());
    EXPECT_TRUE(f.notRegular());
    ASSERT_EQ(::unlink(at.c_str()), 0);
  }
  ASSERT_EQ(::rename(secret.c_str(), (logs + "/General.log").c_str()), 0);
  logFile f(*held, "General.log");
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(f.head(64), "private\n");
}

TEST_F(GrowingFile, ReplacedFileToldByInode) {
  std::string path = Write("first\n");
  inodeSeen seen;
  EXPECT_FALSE(seen.replaced(logFile(path)));                      // the first look
  EXPECT_FALSE(seen.replaced(logFile(Write("first\nsecond\n"))));  // grown in place
  ASSERT_EQ(std::rename(path.c_str(), (path + ".old").c_str()), 0);
  Write("first\nsecond\n");
  EXPECT_TRUE(seen.replaced(logFile(path)));
  EXPECT_FALSE(seen.replaced(logFile(path)));
}

}  // namespace
}  // namespace ostrel::desktop::detail
