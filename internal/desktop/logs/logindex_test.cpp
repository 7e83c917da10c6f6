// The combat-log minute index: marks, growth, shrinking, the 48-hour window, overlong and
// unfinished lines, stretches without a line end read a pass's limit at a time, cuts across logs,
// and the background build.
#include "internal/desktop/logs/logindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/folder.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace ostrel::desktop::detail {
namespace {

using namespace std::chrono_literals;

// 2026-12-15 21:00:00 UTC.
constexpr int64_t kBase = 1797368400;

base::WallTime T(int64_t secondsAfterBase, int64_t ms = 0) {
  return base::FromUnixSeconds(kBase + secondsAfterBase) + std::chrono::milliseconds(ms);
}

// A combat-log line dated t (UTC, as the log writes it without a zone).
std::string Line(base::WallTime t, std::string_view rest) {
  int64_t ms = base::UnixMillis(t);
  std::time_t s = ms / 1000;
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{}/{}/{} {}:{:02}:{:02}.{:03}  {}\n", tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, rest);
}

std::string Hit(base::WallTime t, std::string_view src, std::string_view dst) {
  return Line(t, fmt::format("SWING_DAMAGE,{},\"A-Realm\",0x511,0x0,{},\"B-Realm\",0x548,0x0,100",
                             src, dst));
}

constexpr std::string_view kMe = "Player-1-0000000A";
constexpr std::string_view kThem = "Player-1-0000000B";
constexpr std::string_view kOther = "Player-1-0000000C";

}  // namespace

// Outside the unnamed namespace: the index names it as the friend that may hold its lock.
class LogIndexTest : public ::testing::Test {
 protected:
  static std::unique_lock<base::Mutex> Hold(logIndex& idx) { return std::unique_lock(idx.mu_); }
  std::string Log(std::string_view name, const std::string& text,
                  base::WallTime mtime = base::WallTime{}) {
    std::string path = testsupport::WriteFile(dir_.Join(name), text);
    testsupport::SetModTime(path, mtime == base::WallTime{} ? now_ : mtime);
    return path;
  }
  void Append(const std::string& path, const std::string& text) {
    testsupport::WriteFile(path, testsupport::ReadFile(path) + text);
    testsupport::SetModTime(path, now_);
  }
  indexedLog Entry(const logIndex& idx, const std::string& path) {
    auto all = idx.entries();
    auto it = all.find(path);
    EXPECT_NE(it, all.end()) << path;
    return it == all.end() ? indexedLog{} : it->second;
  }

  testsupport::TempDir dir_;
  base::WallTime now_ = T(3600);
  base::Context ctx_ = base::Context::Background();
};

namespace {

TEST_F(LogIndexTest, MarksOneMinuteEachAndIgnoresClockStepsBack) {
  std::string l0 = Hit(T(5), kMe, kThem);    // 21:00
  std::string l1 = Hit(T(40), kMe, kThem);   // 21:00 again: no mark
  std::string l2 = Hit(T(61), kMe, kThem);   // 21:01
  std::string l3 = Hit(T(-30), kMe, kThem);  // 20:59, the clock stepped back: no mark
  std::string l4 = Hit(T(185), kMe, kThem);  // 21:03 (21:02 has no line)
  std::string path = Log("WoWCombatLog-1.txt", l0 + l1 + l2 + l3 + l4);
  logIndex idx(dir_.Path());
  EXPECT_FALSE(idx.ready());
  idx.refresh(ctx_, now_);
  EXPECT_TRUE(idx.ready());
  indexedLog e = Entry(idx, path);
  int64_t m0 = (kBase + 5) / 60;
  std::vector<minuteMark> want{{m0, 0},
                               {m0 + 1, int64_t(l0.size() + l1.size())},
                               {m0 + 3, int64_t(l0.size() + l1.size() + l2.size() + l3.size())}};
  EXPECT_EQ(e.minutes, want);
  EXPECT_EQ(e.first, T(5));
  EXPECT_EQ(e.last, T(185));
  EXPECT_EQ(e.size, int64_t(l0.size() + l1.size() + l2.size() + l3.size() + l4.size()));
}

TEST_F(LogIndexTest, GrowingLogIsReadOnlyFromItsOldSize) {
  std::string a = Hit(T(5), kMe, kThem);
  std::string path = Log("WoWCombatLog-1.txt", a);
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  // The indexed bytes change under the index (same size): a later refresh must not see it.
  std::string changed = Hit(T(125), kMe, kThem);
  ASSERT_EQ(changed.size(), a.size());
  testsupport::WriteFile(path, changed);
  Append(path, Hit(T(190), kMe, kThem));
  idx.refresh(ctx_, now_);
  indexedLog e = Entry(idx, path);
  int64_t m0 = (kBase + 5) / 60;
  std::vector<minuteMark> want{{m0, 0}, {m0 + 3, int64_t(a.size())}};
  EXPECT_EQ(e.minutes, want);
  EXPECT_EQ(e.first, T(5));
  EXPECT_EQ(e.last, T(190));
}

TEST_F(LogIndexTest, ShrunkLogIsIndexedAfresh) {
  std::string path = Log("WoWCombatLog-1.txt", Hit(T(5), kMe, kThem) + Hit(T(70), kMe, kThem));
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  testsupport::WriteFile(path, Hit(T(200), kMe, kThem));
  testsupport::SetModTime(path, now_);
  idx.refresh(ctx_, now_);
  indexedLog e = Entry(idx, path);
  std::vector<minuteMark> want{{(kBase + 200) / 60, 0}};
  EXPECT_EQ(e.minutes, want);
  EXPECT_EQ(e.first, T(200));
  EXPECT_EQ(e.last, T(200));
}

TEST_F(LogIndexTest, UnfinishedLastLineWaitsUntilItEnds) {
  std::string a = Hit(T(5), kMe, kThem);
  std::string b = Hit(T(70), kMe, kThem);
  std::string path = Log("WoWCombatLog-1.txt", a + b.substr(0, 30));
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  indexedLog e = Entry(idx, path);
  EXPECT_EQ(e.size, int64_t(a.size()));
  EXPECT_EQ(e.minutes.size(), 1u);
  EXPECT_EQ(e.last, T(5));
  testsupport::WriteFile(path, a + b);
  testsupport::SetModTime(path, now_);
  idx.refresh(ctx_, now_);
  e = Entry(idx, path);
  EXPECT_EQ(e.size, int64_t(a.size() + b.size()));
  ASSERT_EQ(e.minutes.size(), 2u);
  EXPECT_EQ(e.minutes[1].offset, int64_t(a.size()));
  EXPECT_EQ(e.last, T(70));
}

TEST_F(LogIndexTest, OverlongLineIsSkipped) {
  std::string a = Hit(T(5), kMe, kThem);
  // A line longer than the read buffer, dated in a later minute: no mark, never the last line.
  std::string huge = Line(T(65), std::string(kIndexBuffer + 10, 'x'));
  std::string b = Hit(T(130), kMe, kThem);
  std::string path = Log("WoWCombatLog-1.txt", a + huge);
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  indexedLog e = Entry(idx, path);
  EXPECT_EQ(e.minutes.size(), 1u);
  EXPECT_EQ(e.size, int64_t(a.size()));  // stored again only after the next ordinary line
  EXPECT_EQ(e.last, T(5));
  Append(path, b);
  idx.refresh(ctx_, now_);
  e = Entry(idx, path);
  ASSERT_EQ(e.minutes.size(), 2u);
  EXPECT_EQ(e.minutes[1].offset, int64_t(a.size() + huge.size()));
  EXPECT_EQ(e.size, int64_t(a.size() + huge.size() + b.size()));
  EXPECT_EQ(e.last, T(130));
}

// NUL bytes without a line end at a log's end (what a power loss leaves): each refresh reads at
// most its limit of them and goes on where the last one stopped, so every byte is read once and
// a refresh at the end reads nothing; the stretch ends at its line end and the lines after it
// are indexed and cut.
TEST_F(LogIndexTest, NulTailIsReadOnceAPassLimitAtATime) {
  constexpr int64_t kPass = 256 << 10;
  const std::string a = Hit(T(5), kMe, kThem);
  const int64_t size = int64_t(a.size()) + (1 << 20);
  std::string path = Log("WoWCombatLog-1.txt", a + std::string(1 << 20, '\0'));
  logIndex idx(dir_.Path(), nullptr, kPass);
  int passes = 0;
  int64_t read = 0;
  for (bool behind = true; behind && passes < 20; ++passes) {
    behind = idx.refresh(ctx_, now_);
    const int64_t got = Entry(idx, path).lastRead;
    EXPECT_LE(got, kPass + int64_t(a.size())) << "pass " << passes;  // its last line twice
    read += got;
  }
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(read, size + int64_t(a.size()));
  indexedLog e = Entry(idx, path);
  EXPECT_EQ(e.place.offset, size);
  EXPECT_TRUE(e.place.skipping);
  EXPECT_EQ(e.size, int64_t(a.size()));
  EXPECT_EQ(e.minutes.size(), 1u);
  EXPECT_FALSE(idx.refresh(ctx_, now_));
  EXPECT_EQ(Entry(idx, path).lastRead, 0);

  const std::string b = Hit(T(130), kMe, kThem);
  Append(path, "\n" + b);
  EXPECT_FALSE(idx.refresh(ctx_, now_));
  e = Entry(idx, path);
  EXPECT_EQ(e.lastRead, 1 + 2 * int64_t(b.size()));
  ASSERT_EQ(e.minutes.size(), 2u);
  EXPECT_EQ(e.minutes[1].offset, size + 1);
  EXPECT_EQ(e.size, size + 1 + int64_t(b.size()));
  EXPECT_FALSE(e.place.skipping);
  EXPECT_EQ(e.last, T(130));
  std::vector<std::string> needles{std::string(kMe)};
  cutLines cut = idx.cut(T(120), T(140), needles);
  ASSERT_EQ(cut.lines.size(), 1u);
  EXPECT_EQ(cut.lines[0] + "\n", b);
}

// A sparse file of 64 MiB with no line end beside the player's log: each refresh goes at most
// its limit into it (reading no more than that, and less where the file system tells its hole
// apart) while the player's log is read to its end, and the build goes on, a limit at a time,
// until the sparse file too is passed to its end; after that it is read no more.
TEST_F(LogIndexTest, SparseLogBesideThePlayersLogIsReadOnceAPassLimitAtATime) {
  constexpr int64_t kPass = 1 << 20;
  constexpr int64_t kSparse = 64 << 20;
  std::string sparse = Log("WoWCombatLog-0.txt", "");
  ASSERT_EQ(::truncate(sparse.c_str(), kSparse), 0);
  testsupport::SetModTime(sparse, now_);
  std::string text = Hit(T(5), kMe, kThem);
  std::string mine = Log("WoWCombatLog-1.txt", text);
  logIndex idx(dir_.Path(), nullptr, kPass);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(idx.refresh(ctx_, now_));
    EXPECT_LE(Entry(idx, sparse).lastRead, kPass);
    EXPECT_EQ(Entry(idx, sparse).place.offset, (pass + 1) * kPass);
    EXPECT_EQ(Entry(idx, mine).size, int64_t(text.size())) << "pass " << pass;
    text += Hit(T(70 * (pass + 1)), kMe, kThem);
    Append(mine, Hit(T(70 * (pass + 1)), kMe, kThem));
  }
  idx.startBuild(ctx_, now_);
  idx.waitBuild();
  EXPECT_TRUE(idx.ready());
  EXPECT_EQ(Entry(idx, sparse).place.offset, kSparse);
  EXPECT_EQ(Entry(idx, mine).size, int64_t(text.size()));
  EXPECT_EQ(Entry(idx, mine).minutes.size(), 4u);
  EXPECT_FALSE(idx.refresh(ctx_, now_));
  EXPECT_EQ(Entry(idx, sparse).lastRead, 0);
  EXPECT_TRUE(Entry(idx, sparse).minutes.empty());
}

// A log cut short inside the stretch being skipped, but not below what was indexed (a tool that
// trims a NUL tail, after which the game writes on): read on from the indexed size, so the lines
// written after the cut are indexed and the lines indexed before it are not read again.
TEST_F(LogIndexTest, LogCutInsideASkippedStretchIsReadOnFromItsIndexedSize) {
  const std::string a = Hit(T(5), kMe, kThem);
  std::string path = Log("WoWCombatLog-1.txt", a + std::string(4 * kIndexBuffer, '\0'));
  logIndex idx(dir_.Path());
  EXPECT_FALSE(idx.refresh(ctx_, now_));
  ASSERT_TRUE(Entry(idx, path).place.skipping);
  const std::string b = Hit(T(130), kMe, kThem);
  ASSERT_EQ(::truncate(path.c_str(), off_t(a.size() + 1000)), 0);
  Append(path, "\n" + b);
  EXPECT_FALSE(idx.refresh(ctx_, now_));
  indexedLog e = Entry(idx, path);
  EXPECT_EQ(e.lastRead, 1001 + 2 * int64_t(b.size()));  // from a's end on; b's line twice
  std::vector<minuteMark> want{{(kBase + 5) / 60, 0},
                               {(kBase + 130) / 60, int64_t(a.size()) + 1001}};
  EXPECT_EQ(e.minutes, want);
  EXPECT_EQ(e.size, int64_t(a.size() + 1001 + b.size()));
  EXPECT_FALSE(e.place.skipping);
  EXPECT_EQ(e.last, T(130));
}

TEST_F(LogIndexTest, LogsOlderThan48HoursAndGoneOnesDropOut) {
  std::string edge = Log("WoWCombatLog-edge.txt", Hit(T(5), kMe, kThem), now_ - kIndexKeep);
  std::string old = Log("WoWCombatLog-old.txt", Hit(T(5), kMe, kThem), now_ - kIndexKeep - 1ns);
  std::string other = Log("General.log", Hit(T(5), kMe, kThem));
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  auto all = idx.entries();
  EXPECT_TRUE(all.contains(edge));
  EXPECT_FALSE(all.contains(old));
  EXPECT_FALSE(all.contains(other));
  ASSERT_EQ(::unlink(edge.c_str()), 0);
  idx.refresh(ctx_, now_);
  EXPECT_TRUE(idx.entries().empty());
}

// A log none of whose lines dates gives no duel a line, and is said once (it may grow); a log
// that dates says nothing.
TEST_F(LogIndexTest, UndatedLogHasNoMarksAndIsNeverRead) {
  std::string path =
      Log("WoWCombatLog-1.txt", fmt::format("no time here {} {}\nnor here\n\n", kMe, kThem));
  Log("WoWCombatLog-2.txt", Hit(T(5), kMe, kThem));
  auto sink = std::make_shared<base::CaptureSink>();
  logIndex idx(dir_.Path(), std::make_shared<base::Logger>(sink));
  idx.refresh(ctx_, now_);
  indexedLog e = Entry(idx, path);
  EXPECT_TRUE(e.minutes.empty());
  EXPECT_EQ(e.first, base::WallTime{});
  std::vector<std::string> needles{std::string(kMe)};
  cutLines c = idx.cut(base::WallTime{}, T(1), needles);
  EXPECT_TRUE(c.lines.empty());
  Append(path, "10/9/2026 07:53:11.407+0200  SWING_DAMAGE\n");
  idx.refresh(ctx_, now_);
  std::vector<std::string> warned;
  for (const std::string& l : sink->Lines())
    if (l.find("combat log not read") != std::string::npos) warned.push_back(l);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(sink->Has({"level=WARN", "file=" + path, "lines=2 unreadable=2",
                         "first=\"no time here Player-1-0000000A Player-1-\""}))
      << sink->Text();
}

std::string Trim(const std::string& line) { return line.substr(0, line.size() - 1); }

TEST_F(LogIndexTest, CutTakesTheWindowsLinesThatNameTheGUIDs) {
  // Minutes 21:03 and 21:04 marked; the window starts at 21:04:30 and ends at 21:06:00.
  std::vector<std::string> lines{
      Hit(T(190), kMe, kThem),      // 0 21:03:10, before the window's minute
      Hit(T(245), kMe, kOther),     // 1 21:04:05, before from
      Hit(T(275), kOther, kOther),  // 2 in the window, neither needle
      Hit(T(280), kMe, kThem),      // 3 both needles: once
      Line(T(300), std::string("SPELL_AURA_APPLIED,") + std::string(kThem)),  // 4 one needle
      Hit(T(360), kThem, kOther),                                             // 5 exactly at to
      Hit(T(419), kMe, kThem),              // 6 59 s after to: skipped, reading goes on
      Hit(T(300, 500), kMe, kThem) + "\r",  // 7 back in the window (clock step): kept
      Hit(T(421), kMe, kThem),              // 8 61 s after to: reading stops
      Hit(T(301), kMe, kThem),              // 9 never reached
  };
  // Line 7's carriage return goes before the line feed.
  lines[7] = lines[7].substr(0, lines[7].size() - 2) + "\r\n";
  std::string text;
  for (const std::string& l : lines) text += l;
  Log("WoWCombatLog-1.txt", text);
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  std::vector<std::string> needles{std::string(kMe), std::string(kThem), ""};
  cutLines c = idx.cut(T(270), T(360), needles);
  std::vector<std::string> want{Trim(lines[3]), Trim(lines[4]), Trim(lines[5]),
                                lines[7].substr(0, lines[7].size() - 2)};
  EXPECT_EQ(c.lines, want);
  // Whether a log reaches the window's end goes by its last line only, which the stepped-back
  // clock dates 21:05:01.
  EXPECT_FALSE(c.reaches);
  EXPECT_TRUE(idx.cut(T(270), T(301), needles).reaches);
  // An empty needle matches nothing.
  std::vector<std::string> empty{""};
  EXPECT_TRUE(idx.cut(T(270), T(360), empty).lines.empty());
}

TEST_F(LogIndexTest, CutBeforeTheFirstMarkReadsFromTheStart) {
  std::string a = Hit(T(130), kMe, kThem);
  Log("WoWCombatLog-1.txt", a + Hit(T(200), kMe, kThem));
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  std::vector<std::string> needles{std::string(kMe)};
  cutLines c = idx.cut(T(0), T(135), needles);
  EXPECT_EQ(c.lines, std::vector<std::string>{Trim(a)});
}

TEST_F(LogIndexTest, CutAcrossTwoLogsEarlierLogFirstAndReachFlag) {
  // The later-starting log sorts after in name order too, so write it under the smaller name.
  std::string early1 = Hit(T(10), kMe, kThem), early2 = Hit(T(50), kMe, kThem);
  std::string late1 = Hit(T(60), kMe, kThem), late2 = Hit(T(100), kThem, kMe);
  Log("WoWCombatLog-b.txt", early1 + early2);
  Log("WoWCombatLog-a.txt", late1 + late2);
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  std::vector<std::string> needles{std::string(kMe)};
  cutLines c = idx.cut(T(0), T(100), needles);
  EXPECT_EQ(c.lines,
            (std::vector<std::string>{Trim(early1), Trim(early2), Trim(late1), Trim(late2)}));
  EXPECT_TRUE(c.reaches);
  // A window ending after every log's last line: lines, but no log reaches it.
  c = idx.cut(T(40), T(101), needles);
  EXPECT_EQ(c.lines.size(), 3u);
  EXPECT_FALSE(c.reaches);
  // A window outside both logs' spans opens neither.
  c = idx.cut(T(200), T(300), needles);
  EXPECT_TRUE(c.lines.empty());
}

TEST_F(LogIndexTest, RotationNewLogJoinsAndTheOldOneStaysUntil48Hours) {
  std::string first = Log("WoWCombatLog-1.txt", Hit(T(10), kMe, kThem), now_ - 1h);
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  std::string second = Log("WoWCombatLog-2.txt", Hit(T(100), kMe, kThem));
  idx.refresh(ctx_, now_);
  EXPECT_EQ(idx.entries().size(), 2u);
  std::vector<std::string> needles{std::string(kMe)};
  EXPECT_EQ(idx.cut(T(0), T(100), needles).lines.size(), 2u);
  idx.refresh(ctx_, now_ + kIndexKeep);  // the first log now last written over 48 hours ago
  auto all = idx.entries();
  EXPECT_FALSE(all.contains(first));
  EXPECT_TRUE(all.contains(second));
}

TEST_F(LogIndexTest, BackgroundBuildIsOneAtATimeAndReadyOnlyAfterIt) {
  // While something else holds the index's lock (a cut reading a log), the build that starts
  // waits on it: meanwhile the index is not ready and a second start does nothing.
  Log("WoWCombatLog-1.txt", Hit(T(10), kMe, kThem));
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  ASSERT_TRUE(idx.ready());
  {
    std::unique_lock held = Hold(idx);
    idx.startBuild(ctx_, now_);
    EXPECT_TRUE(idx.building());
    EXPECT_FALSE(idx.ready());
    idx.startBuild(ctx_, now_);  // returns at once: one build runs
    EXPECT_TRUE(idx.building());
    EXPECT_FALSE(idx.ready());
  }
  idx.waitBuild();
  EXPECT_FALSE(idx.building());
  EXPECT_TRUE(idx.ready());
}

TEST_F(LogIndexTest, AFifoInALogsPlaceNeverHoldsTheCut) {
  // A pipe nobody writes, where an indexed log was: the cut opens it without waiting for a
  // writer, reads nothing from it, and lets go of the lock.
  std::string path = Log("WoWCombatLog-1.txt", Hit(T(10), kMe, kThem));
  logIndex idx(dir_.Path());
  idx.refresh(ctx_, now_);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::vector<std::string> needles{std::string(kMe)};
  EXPECT_TRUE(idx.cut(T(0), T(20), needles).lines.empty());
  idx.refresh(ctx_, now_);
  EXPECT_TRUE(idx.ready());
}

TEST_F(LogIndexTest, BuildStopsWithItsContextAndGoesOnLater) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += Hit(T(i / 10), kMe, kThem);
  std::string path = Log("WoWCombatLog-1.txt", text);
  logIndex idx(dir_.Path());
  base::Context ended = ctx_.WithCancel();
  ended.Cancel();
  idx.startBuild(ended, now_);
  idx.waitBuild();
  EXPECT_FALSE(idx.ready());  // a build cut short leaves the index unbuilt
  idx.startBuild(ctx_, now_);
  idx.waitBuild();
  EXPECT_TRUE(idx.ready());
  EXPECT_EQ(Entry(idx, path).size, int64_t(text.size()));
  EXPECT_EQ(Entry(idx, path).minutes.size(), 34u);
}

// The Logs folder shared with another local user: a log's name made a link to a private file of
// the player's (0600 in a 0700 folder), the player's own link moved there or the other user's.
// Held, the index never opens it: no line of it is ever cut, while the player's own log beside it
// is read as before.
TEST_F(LogIndexTest, ALinkAnotherUserCouldHavePutAmongTheLogsIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  constexpr std::string_view kSecret = "Player-1-0000000C";
  for (const bool theirs : {false, true}) {
    SCOPED_TRACE(theirs ? "the other user's link" : "the player's link, moved there");
    testsupport::TempDir logs, home;
    const std::string secret =
        testsupport::WriteFile(home.Join("private/notes.txt"), Hit(T(10), kSecret, kThem));
    testsupport::SetModTime(secret, now_);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(home.Join("private").c_str(), 0700), 0);
    testsupport::WriteFile(logs.Join("WoWCombatLog-1.txt"), Hit(T(20), kMe, kThem));
    testsupport::SetModTime(logs.Join("WoWCombatLog-1.txt"), now_);
    const std::string link = logs.Join("WoWCombatLog-2.txt");
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    if (theirs) {
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(logs.Path().c_str(), 0775), 0);
    auto held = base::Folder::Open(logs.Path());
    ASSERT_TRUE(held);
    logIndex idx(logs.Path(), nullptr, kIndexPass,
                 std::make_shared<const base::Folder>(std::move(*held)));
    idx.refresh(ctx_, now_);
    const std::string needles[] = {std::string(kMe), std::string(kSecret)};
    cutLines c = idx.cut(T(0), T(60), needles);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_NE(c.lines[0].find(kMe), std::string::npos);
  }
}

TEST_F(LogIndexTest, DestroyingTheIndexStopsItsBuild) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += Hit(T(i / 100), kMe, kThem);
  Log("WoWCombatLog-1.txt", text);
  auto idx = std::make_unique<logIndex>(dir_.Path());
  idx->startBuild(ctx_, now_);
  idx.reset();  // cancels and joins; the sanitizer build would report a use after free
  SUCCEED();
}

}  // namespace
}  // namespace ostrel::desktop::detail
