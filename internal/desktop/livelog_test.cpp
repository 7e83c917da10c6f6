#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/desktop/livelog_testing.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::desktop {
namespace {

using detail::parseLive;
using detail::parseLiveRecord;
using testkit::Escape;
using testkit::GeneralLog;
using testkit::LiveKill;
using testkit::liveOf;
using testkit::MakeRecord;
using testkit::PLine;
using testkit::RLine;

const std::string kGUID = "Player-1-0A1B2C3D";

// The record of a line after one change to its query text.
std::optional<detail::liveRecord> withQuery(std::string q) {
  return parseLiveRecord("x [Lua] OSTRELR1 M1 " + q);
}

// A query of a record with its hash, the other items given raw.
std::string queryOf(const record::Record& r, const std::string& extra = "") {
  return "k=" + r.Kind + "&i=" + Escape(r.ID) + "&o=" + Escape(r.Origin) + "&p=" + r.Prev +
         "&h=" + r.Hash + "&s=" + std::to_string(r.Seq) + "&t=" + std::to_string(r.T) + extra;
}

TEST(LiveRecord, LineOfARecordGivesItBack) {
  record::Record r = LiveKill();
  auto lr = parseLiveRecord(RLine("M1", r));
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->mark, "M1");
  EXPECT_EQ(lr->rec, r);
  EXPECT_FALSE(lr->rec.Live || lr->rec.Tampered || lr->rec.BrokenChain || lr->rec.Test);
  // A carriage return before the line feed is not part of the body.
  EXPECT_TRUE(parseLiveRecord(RLine("M1", r) + "\r\r"));
}

TEST(LiveRecord, AcceptedAndRefusedLines) {
  record::Record base;
  base.Kind = "death";
  base.Origin = "Bob Aggra";
  base.Seq = 7;
  base.ID = "Bob Aggra:7";
  base.T = 1765765465;
  auto hashed = [](record::Record r) {
    r.Hash = record::AddonHash(r);
    return r;
  };
  record::Record plain = hashed(base);
  record::Record withX = base;
  withX.Data["x"] = false;
  withX = hashed(withX);
  record::Record withXTrue = base;
  withXTrue.Data["x"] = true;
  withXTrue = hashed(withXTrue);
  record::Record noPrev = base;
  noPrev.Prev.clear();
  noPrev = hashed(noPrev);

  struct Case {
    std::string name, query;
    bool ok;
  };
  std::string h = plain.Hash;
  std::vector<Case> cases = {
      {"plain", queryOf(plain), true},
      {"seq with leading zeros",
       "k=death&i=Bob%20Aggra:7&o=Bob%20Aggra&h=" + h + "&s=007&t=1765765465", true},
      {"id not canonical", "k=death&i=Bob%20Aggra:007&o=Bob%20Aggra&h=" + h + "&s=7&t=1765765465",
       false},
      {"id of another origin", "k=death&i=Ann:7&o=Bob%20Aggra&h=" + h + "&s=7&t=1765765465", false},
      {"no s", "k=death&i=Bob%20Aggra:7&o=Bob%20Aggra&h=" + h + "&t=1765765465", false},
      {"no t", "k=death&i=Bob%20Aggra:7&o=Bob%20Aggra&h=" + h + "&s=7", false},
      {"s not a number", queryOf(plain, "&s=7x"), false},
      {"t not a number", queryOf(plain, "&t=soon"), false},
      {"kind not live", "k=duel&i=Bob%20Aggra:7&o=Bob%20Aggra&h=" + h + "&s=7&t=1765765465", false},
      {"empty origin", "k=death&i=:7&o=&h=" + h + "&s=7&t=1765765465", false},
      {"hash of other data", queryOf(plain, "&d.x=sq"), false},
      {"no hash", "k=death&i=Bob%20Aggra:7&o=Bob%20Aggra&s=7&t=1765765465", false},
      {"d.x=b1 is false", queryOf(withX, "&d.x=b1"), true},
      {"d.x=btrue is true", queryOf(withXTrue, "&d.x=btrue"), true},
      {"unknown type letter", queryOf(withX, "&d.x=q5"), false},
      {"empty data value", queryOf(withX, "&d.x="), false},
      {"empty data name", queryOf(withX, "&d.=bfalse"), false},
      {"number that is not one", queryOf(withX, "&d.y=nabc"), false},
      {"hex number", queryOf(withX, "&d.y=n0x10"), false},
      {"item without =", queryOf(plain, "&junk"), false},
      {"bad escape", queryOf(plain, "&z=%G1"), false},
      {"escape cut short", queryOf(plain, "&z=%4"), false},
      {"unknown key ignored", queryOf(plain, "&zz=1"), true},
      {"key twice keeps the last", queryOf(plain, "").replace(0, 7, "k=kill&k=death"), true},
      {"no prev is allowed",
       "k=death&i=Bob%20Aggra:7&o=Bob%20Aggra&h=" + noPrev.Hash + "&s=7&t=1765765465", true},
      {"blank in the query", queryOf(plain, "&a=b c"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bool(withQuery(c.query)), c.ok) << c.name << ": " << c.query;

  // The hash is compared byte for byte: upper-case hex letters fail.
  record::Record lettered = plain;
  for (int64_t t = 1765765465; lettered.Hash.find_first_of("abcdef") == std::string::npos; ++t) {
    lettered.T = t;
    lettered = hashed(lettered);
  }
  std::string upper = lettered.Hash;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(withQuery(queryOf(lettered)));
  EXPECT_FALSE(withQuery(queryOf(lettered, "&h=" + upper)));

  // The mark: 1 to 32 bytes without "|".
  EXPECT_TRUE(parseLiveRecord("[Lua] OSTRELR1 " + std::string(32, 'm') + " " + queryOf(plain)));
  EXPECT_FALSE(parseLiveRecord("[Lua] OSTRELR1 " + std::string(33, 'm') + " " + queryOf(plain)));
  EXPECT_FALSE(parseLiveRecord("[Lua] OSTRELR1 a|b " + queryOf(plain)));
  EXPECT_FALSE(parseLiveRecord("[Lua] OSTRELR1  " + queryOf(plain)));
  // "+" stands for itself.
  record::Record plus = base;
  plus.Data["n"] = std::string("a+b");
  plus = hashed(plus);
  auto p = withQuery(queryOf(plus, "&d.n=sa+b"));
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<std::string>(p->rec.Data.at("n")), "a+b");
}

TEST(LivePresence, AcceptedAndRefusedLines) {
  struct Case {
    std::string name, body;
    bool ok;
    std::string layer = "";
  };
  std::vector<Case> cases = {
      {"plain", "M1 gate-1 5800000 3 Horde - " + kGUID + " Bob", true},
      {"layer kept", "M1 gate-1 5800000 3 Horde L-12 " + kGUID + " Bob", true, "L-12"},
      {"bad layer emptied", "M1 gate-1 5800000 3 Horde ab--cd " + kGUID + " Bob", true, ""},
      {"long layer emptied",
       "M1 gate-1 5800000 3 Horde " + std::string(33, 'a') + " " + kGUID + " Bob", true, ""},
      {"faction lower case", "M1 gate-1 5800000 3 horde - " + kGUID + " Bob", false},
      {"name with blanks", "M1 gate-1 5800000 3 Alliance - " + kGUID + " Bob the  Bold", true},
      {"name with bar", "M1 gate-1 5800000 3 Alliance - " + kGUID + " Bob|x", false},
      {"name too long", "M1 gate-1 5800000 3 Alliance - " + kGUID + " " + std::string(49, 'n'),
       false},
      {"seven fields", "M1 gate-1 5800000 3 Horde - " + kGUID, false},
      {"point upper case", "M1 Gate 5800000 3 Horde - " + kGUID + " Bob", false},
      {"slot 0", "M1 gate-1 0 3 Horde - " + kGUID + " Bob", false},
      {"slot too big", "M1 gate-1 10000000001 3 Horde - " + kGUID + " Bob", false},
      {"slot not a number", "M1 gate-1 soon 3 Horde - " + kGUID + " Bob", false},
      {"count 11", "M1 gate-1 5800000 11 Horde - " + kGUID + " Bob", false},
      {"count 0", "M1 gate-1 5800000 0 Horde - " + kGUID + " Bob", false},
      {"not a player GUID", "M1 gate-1 5800000 3 Horde - Creature-1-2 Bob", false},
      {"double blank", "M1  gate-1 5800000 3 Horde - " + kGUID + " Bob", false},
      {"mark too long", std::string(33, 'm') + " gate-1 5800000 3 Horde - " + kGUID + " Bob",
       false},
  };
  for (const Case& c : cases) {
    auto p = parseLive("12/15 [Lua] OSTRELP1 " + c.body + "\r");
    ASSERT_EQ(bool(p), c.ok) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->mark, "M1");
    EXPECT_EQ(p->p.Layer, c.layer) << c.name;
    EXPECT_EQ(p->key, p->p.P + ":" + std::to_string(p->p.S) + ":" + p->p.G);
  }
  auto named =
      parseLive("[Lua] OSTRELP1 M1 gate-1 5800000 3 Alliance - " + kGUID + " Bob the  Bold");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->p.N, "Bob the  Bold");
}

TEST(LiveLines, PresencesKeepTheGreaterCountAndArePrunedByTheNewestSlot) {
  base::Mutex engineMu;  // no App here: the test's own mutex stands for its engine lock
  detail::engineLock engine(engineMu);
  detail::liveLog live;
  auto p = [](int64_t slot, int64_t count, std::string layer, std::string name) {
    return PLine("M1", "gate-1", slot, count, "Horde", layer, kGUID, name);
  };
  live.fileLines(p(100, 3, "-", "first") + "\n" + p(100, 2, "-", "second"));
  EXPECT_EQ(live.byMark["M1"].begin()->second.N, "first");
  live.fileLines(p(100, 3, "-", "third"));
  EXPECT_EQ(live.byMark["M1"].begin()->second.N, "first");  // equal, no layer
  live.fileLines(p(100, 3, "L1", "fourth"));
  EXPECT_EQ(live.byMark["M1"].begin()->second.N, "fourth");  // equal, with a layer

  detail::liveLog pr;
  std::string lines;
  for (int64_t s : {75, 76, 100}) lines += p(s, 1, "-", "x") + "\n";
  lines += PLine("M2", "gate-2", 70, 1, "Alliance", "-", kGUID, "y") + "\n";
  pr.fileLines(lines);
  std::vector<int64_t> slots;
  for (const auto& [k, v] : pr.byMark["M1"]) slots.push_back(v.S);
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<int64_t>{76, 100}));
  EXPECT_TRUE(pr.byMark.contains("M2"));
  EXPECT_TRUE(pr.byMark["M2"].empty());  // the mark keeps its empty map
  // A call without presences prunes nothing.
  pr.fileLines("untagged\n");
  EXPECT_EQ(pr.byMark["M1"].size(), 2u);
}

TEST(LiveLines, WarLinesNeverReachTheRecordReaderAndRecordsAreCapped) {
  base::Mutex engineMu;  // no App here: the test's own mutex stands for its engine lock
  detail::engineLock engine(engineMu);
  detail::liveLog live;
  record::Record r = LiveKill();
  // The line holds an R body after a broken A tag: the guild-war reader consumes it.
  live.fileLines("[Lua] OSTRELA1 M1 tax broken " + RLine("M1", r));
  EXPECT_TRUE(live.records.empty());

  std::string lines;
  for (int i = 1; i <= 501; ++i) lines += RLine("M1", LiveKill("Bob Aggra", i)) + "\n";
  lines += "noise [Lua] OSTRELX1 nothing\n";
  live.fileLines(lines);
  ASSERT_EQ(live.records["M1"].size(), 500u);
  EXPECT_EQ(live.records["M1"].back()->Seq, 500);
  // With the list full, a refused R line that also holds a P tag still reaches the presence
  // reader.
  live.fileLines("[Lua] OSTRELR1 M1 k=bad " +
                 PLine("M1", "gate-1", 5800000, 3, "Horde", "-", kGUID, "Bob"));
  EXPECT_EQ(live.byMark["M1"].size(), 1u);
  EXPECT_EQ(live.records["M1"].size(), 500u);
}

// Lines holding the tags' common prefix more than once: each kind reads from the first
// occurrence of its own tag, whatever stands before it.
TEST(LiveLines, EachKindReadsAfterTheFirstOccurrenceOfItsOwnTag) {
  const std::string r = RLine("M1", LiveKill());
  const std::string p = PLine("M1", "gate-1", 5800000, 3, "Horde", "-", kGUID, "Bob");
  const std::string census = "[Lua] OSTRELC1 M1 census 5 Player-1-0A1B 1765765465 10 12 -";
  struct Case {
    std::string name, line;
    size_t records, presences, census;
  };
  const Case cases[] = {
      {"a prefix of no kind first", "[Lua] OSTRELX1 junk " + r, 1, 0, 0},
      {"the prefix cut short first", "[Lua] OSTREL" + r, 1, 0, 0},
      {"a version other than 1 first", "[Lua] OSTRELR2 M1 x " + r, 1, 0, 0},
      {"a second R tag is part of the body", r + " [Lua] OSTRELR1 M1 x", 0, 0, 0},
      {"a P tag before the R tag", "[Lua] OSTRELP1 broken " + r, 1, 0, 0},
      {"a broken R line then a P tag", "[Lua] OSTRELR1 M1 k=bad " + p, 0, 1, 0},
      {"an R tag before a census", "[Lua] OSTRELR1 M1 x " + census, 0, 0, 1},
      {"a tag without its blank at the end", "x [Lua] OSTRELR1", 0, 0, 0},
      {"the prefix alone at the end", "x [Lua] OSTREL", 0, 0, 0},
  };
  base::Mutex engineMu;  // no App here: the test's own mutex stands for its engine lock
  detail::engineLock engine(engineMu);
  for (const Case& c : cases) {
    detail::liveLog live;
    live.fileLines(c.line + "\r");
    size_t records = 0, presences = 0, census = 0;
    for (const auto& [m, v] : live.records) records += v.size();
    for (const auto& [m, v] : live.byMark) presences += v.size();
    for (const auto& [m, v] : live.wars.census) census += v.size();
    EXPECT_EQ(records, c.records) << c.name;
    EXPECT_EQ(presences, c.presences) << c.name;
    EXPECT_EQ(census, c.census) << c.name;
  }
}

class LiveLogFile : public ::testing::Test {
 protected:
  LiveLogFile() : log(env.Game().Dir()) {}
  detail::liveLog& live() { return liveOf(*app); }
  // One read of General.log, under the engine lock as the pass makes it.
  detail::liveRead read() {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    return liveOf(*app).readLiveLog();
  }
  size_t waiting(const std::string& mark = "M1") {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    auto it = live().records.find(mark);
    return it == live().records.end() ? 0 : it->second.size();
  }

  testkit::SyncEnv env;
  GeneralLog log;
  std::unique_ptr<App> app = env.Open();
};

TEST_F(LiveLogFile, FollowedAcrossPassesOnlyCompleteLines) {
  read();  // no file yet
  EXPECT_EQ(live().offset, 0);
  log.Write("");
  read();
  EXPECT_EQ(live().offset, 0);
  log.Write(RLine("M1", LiveKill("Bob Aggra", 1)));  // no line feed yet
  read();
  EXPECT_EQ(live().offset, 0);
  EXPECT_EQ(waiting(), 0u);
  log.Append("\r\n" + RLine("M1", LiveKill("Bob Aggra", 2)));
  read();
  EXPECT_EQ(waiting(), 1u);
  log.Append("\n");
  read();
  EXPECT_EQ(waiting(), 2u);
  int64_t off = live().offset;
  read();  // nothing new
  EXPECT_EQ(live().offset, off);
  EXPECT_EQ(waiting(), 2u);
}

TEST_F(LiveLogFile, ShrunkOrReplacedStartsOverSameHeadGoesOn) {
  std::string first = std::string(80, '#') + "\n" + RLine("M1", LiveKill("Bob Aggra", 1)) + "\n";
  log.Write(first);
  read();
  EXPECT_EQ(waiting(), 1u);
  // Truncated: read again from the start.
  log.Write(RLine("M1", LiveKill("Bob Aggra", 2)) + "\n");
  read();
  EXPECT_EQ(waiting(), 2u);
  // Rotated: a new file of another head under the name, longer than the offset.
  std::rename(log.Path().c_str(), (log.Path() + ".old").c_str());
  log.Write(std::string(200, '=') + "\n" + RLine("M1", LiveKill("Bob Aggra", 3)) + "\n");
  read();
  EXPECT_EQ(waiting(), 3u);
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(live().head, std::string(64, '='));
  }
  // Replaced by a longer file with the same first 64 bytes: not noticed, reading goes on.
  int64_t off = live().offset;
  log.Append(RLine("M1", LiveKill("Bob Aggra", 4)) + "\n");
  read();
  EXPECT_GT(live().offset, off);
  EXPECT_EQ(waiting(), 4u);
}

// The Logs folder shared with another local user (a group's Wine prefix): General.log made a link
// to a private file of the player's (0600 in a 0700 folder) that holds a tagged line of its own,
// in place or exchanged with the real log over and over while reads run. The private file is
// never opened: its line is never read. In the player's own Logs folder, the player's own link is
// followed as before.
TEST_F(LiveLogFile, APrivateFileBehindALinkAnotherUserCouldHavePutThereIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const std::string logs = base::DirName(log.Path());
  const std::string secretDir = base::JoinPath(env.Dir(), "private");
  const std::string secret = base::JoinPath(secretDir, "notes.txt");
  testsupport::MakeDir(secretDir);
  testsupport::WriteFile(secret, RLine("M2", LiveKill("Eve Aggra", 1)) + "\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(secretDir.c_str(), 0700), 0);
  struct Case {
    const char* what;
    bool theirs, shared, swapped, read;
  };
  const Case cases[] = {
      {"the player's link in a shared Logs", false, true, false, false},
      {"the other user's link in a shared Logs", true, true, false, false},
      {"the other user's link in the player's Logs", true, false, false, false},
      {"the player's link exchanged with the log in a shared Logs", false, true, true, false},
      {"the other user's link exchanged with the log", true, true, true, false},
      {"the player's own link in the player's own Logs", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(log.Path().c_str());
    const std::string link = c.swapped ? base::JoinPath(logs, "Other.log") : log.Path();
    std::remove(link.c_str());
    {
      detail::engineLock engine(testkit::coreOf(*app).engineMu);
      live().records.clear();
      live().restart();
    }
    if (c.swapped) log.Write(RLine("M1", LiveKill("Bob Aggra", 1)) + "\n");
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    if (c.theirs) {
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(logs.c_str(), c.shared ? 0775 : 0755), 0);
    if (c.swapped) {
      testsupport::Swapper swapper(log.Path(), link);
      for (int i = 0; i < 300; ++i) read();
      EXPECT_GT(swapper.Stop(), 0);
    } else {
      read();
    }
    EXPECT_EQ(waiting("M2"), c.read ? 1u : 0u);
  }
}

// General.log given to a private file of the player's (0600) as a second name by another user
// who may write the Logs folder (where fs.protected_hardlinks is 0 they may, without being able
// to read it): passed over as a file that is no regular file, with one warning over the reads,
// and its line never read.
TEST_F(LiveLogFile, AGeneralLogOfMoreNamesIsNotReadAndNamedOnce) {
  const std::string logs = base::DirName(log.Path());
  const std::string secret = testsupport::WriteFile(base::JoinPath(env.Dir(), "private/notes.txt"),
                                                    RLine("M2", LiveKill("Eve Aggra", 1)) + "\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::remove(log.Path().c_str());
  ASSERT_EQ(::link(secret.c_str(), log.Path().c_str()), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 0775), 0);
  for (int i = 0; i < 3; ++i) read();
  EXPECT_EQ(waiting("M2"), 0u);
  EXPECT_EQ(live().offset, 0);
  size_t warned = 0;
  for (const std::string& l : env.sink->Lines())
    warned += l.find("General.log: not a regular file; not read") != std::string::npos;
  EXPECT_EQ(warned, 1u) << env.sink->Text();
  EXPECT_TRUE(env.sink->Has({"General.log: not a regular file; not read", log.Path()}))
      << env.sink->Text();
  // With one name again, it is read.
  ASSERT_EQ(::unlink(secret.c_str()), 0);
  read();
  EXPECT_EQ(waiting("M2"), 1u);
}

TEST_F(LiveLogFile, SmallFileThatGrowsIsReadAgain) {
  log.Write("[Lua] OSTRELP1 M1 g 100 1 Horde - " + kGUID + " A\n");
  read();
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(live().byMark["M1"].size(), 1u);
  }
  int64_t off = live().offset;
  log.Append("[Lua] OSTRELP1 M1 g 101 1 Horde - " + kGUID + " B\n");
  read();
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(live().byMark["M1"].size(), 2u);
  }
  EXPECT_GT(live().offset, off);
}

TEST_F(LiveLogFile, OverlongLineSkippedWithOneWarningLinesAfterItRead) {
  // 20 MiB without a line feed between two valid lines.
  std::string big(20u << 20, 'x');
  log.Write(RLine("M1", LiveKill("Bob Aggra", 1)) + "\n" + big + "\n" +
            RLine("M1", LiveKill("Bob Aggra", 2)) + "\n");
  for (int i = 0; i < 6; ++i) read();
  EXPECT_EQ(waiting(), 2u);
  int warned = 0;
  for (const std::string& l : env.sink->Lines())
    warned += l.find("skipping an overlong line in General.log") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

TEST_F(LiveLogFile, HundredMegabyteLineWithoutLineEnd) {
  // Written sparse: 100 MB of NUL bytes and no line feed. Each pass reads at most 8 MiB.
  log.Write("");
  ASSERT_EQ(::truncate(log.Path().c_str(), 100'000'000), 0);
  int passes = 0;
  while (live().offset < 100'000'000 && passes < 20) {
    read();
    ++passes;
  }
  EXPECT_EQ(live().offset, 100'000'000);
  EXPECT_TRUE(live().skipping);
  log.Append("tail of it\n" + RLine("M1", LiveKill("Bob Aggra", 1)) + "\n");
  read();
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(LiveLogFile, BadInputAroundValidLines) {
  std::string junk;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245 + 12345;
    junk.push_back(char(x >> 16));
  }
  std::string lines =
      junk + "\n" + RLine("M1", LiveKill("Bob Aggra", 1)) + "\n" +
      std::string("\0\0[Lua] OSTRELR1 \0\0\n", 21) +
      "[Lua] OSTRELP1 \n[Lua] OSTRELA1 \n[Lua] OSTRELG1 x\n[Lua] OSTRELC1 M1 census\n" +
      "[Lua] OSTRELR1 M1 k=%\n" + junk + "\r\n" + RLine("M1", LiveKill("Bob Aggra", 2)) + "\r\n";
  log.Write(lines);
  read();
  EXPECT_EQ(waiting(), 2u);
}

// Live records reach the server through the account whose mark they carry.
class LiveUpload : public ::testing::Test {
 protected:
  explicit LiveUpload(devserver::Options opt = {}) : env(opt), log(env.Game().Dir()) {}
  void SetUp() override {
    env.Saved("ACC1", testkit::SavedText(testkit::DB({}, "M1")), {{"Aggra", "Bob-Aggra"}});
    env.Saved("ACC2", testkit::SavedText(testkit::DB({}, "M2")));
    app = env.Open();
  }
  testkit::SyncEnv env;
  GeneralLog log;
  std::unique_ptr<App> app;
};

TEST_F(LiveUpload, UnderTheMarksAccountOnceEach) {
  log.Write(RLine("M1", LiveKill("Bob Aggra", 1)) + "\n" + RLine("M2", LiveKill("Ann Aggra", 1)) +
            "\n" + RLine("M9", LiveKill("Cid Aggra", 1)) + "\n" +
            RLine("M1", LiveKill("Bob Aggra", 1)) + "\n");
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(env.server->Counts().records, 2u);
  EXPECT_EQ(env.State("ACC1").Sent.at("Bob Aggra:1"), "sent live");
  EXPECT_EQ(env.State("ACC2").Sent.at("Ann Aggra:1"), "sent live");
  EXPECT_FALSE(env.State("ACC1").Sent.contains("Ann Aggra:1"));
  // The unknown mark's record waits; nothing is sent twice, also after the log starts over.
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(liveOf(*app).records["M9"].size(), 1u);
  }
  int before = env.server->Requests("/v1/records");
  log.Write(RLine("M1", LiveKill("Bob Aggra", 1)) + "\n");
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/records"), before);
  // The own flag follows the account's characters.
  log.Append(RLine("M1", LiveKill("Bob Aggra", 5)) + "\n");
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/records"), before + 1);
  EXPECT_NE(env.server->LastBody("/v1/records").find("\"own\":true"), std::string::npos);
}

TEST_F(LiveUpload, ServerErrorKeepsTheListForTheNextPass) {
  log.Write(RLine("M1", LiveKill("Bob Aggra", 1)) + "\n");
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());  // the accounts' steps and the first upload
  log.Append(RLine("M1", LiveKill("Bob Aggra", 2)) + "\n");
  env.Fault({.path = "/v1/records", .status = 500, .body = R"({"error":"down"})"});
  app->SyncOnce(env.ctx);
  EXPECT_TRUE(env.sink->Has({"live records not sent", "account=ACC1"}));
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(liveOf(*app).records["M1"].size(), 1u);
  }
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.State("ACC1").Sent.at("Bob Aggra:2"), "sent live");
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    EXPECT_FALSE(liveOf(*app).records.contains("M1"));
  }
}

TEST_F(LiveUpload, RejectionsAreMarkedWithTheirReason) {
  record::Record r = LiveKill("Bob Aggra", 1);
  log.Write(RLine("M1", r) + "\n");
  env.Fault(
      {.path = "/v1/records",
       .status = 200,
       .body =
           R"({"accepted":0,"duplicates":0,"conflicts":0,"rejected":[{"id":"Bob Aggra:1","reason":"too old"},{"id":"Other:1","reason":"x"}]})"});
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.State("ACC1").Sent.at("Bob Aggra:1"), "rejected: too old");
  EXPECT_FALSE(env.State("ACC1").Sent.contains("Other:1"));
}

// A one-pass run (-once) reads General.log on, a read at a time, until it has caught up: every
// live record of a log many reads long goes up in its one pass (more than one mark's waiting
// list holds, since each read's records go up before the next read).
TEST(LiveOnePass, ReadsOnUntilCaughtUp) {
  testkit::SyncEnv env;
  env.Saved("ACC1", testkit::SavedText(testkit::DB({}, "M1")), {{"Aggra", "Bob-Aggra"}});
  GeneralLog log(env.Game().Dir());
  std::string text;
  for (int i = 1; i <= 700; ++i) text += RLine("M1", LiveKill("Bob Aggra", i)) + "\n";
  log.Write(text);
  for (bool onePass : {true, false}) {
    SCOPED_TRACE(onePass ? "one pass" : "tray passes");
    Config c = env.Cfg();
    c.OnePass = onePass;
    c.DataDir = env.Dir() + (onePass ? "/data-once" : "/data-tray");
    auto app = env.OpenWith(c);
    {
      detail::engineLock engine(testkit::coreOf(*app).engineMu);
      liveOf(*app).readMax = 8192;
    }
    size_t before = env.server->Counts().records;
    SyncResult r = app->SyncOnce(env.ctx);
    ASSERT_FALSE(r.Err()) << r.Err()->Text();
    if (onePass) {
      EXPECT_EQ(liveOf(*app).offset, int64_t(text.size()));
      EXPECT_EQ(env.server->Counts().records, before + 700);
    } else {
      EXPECT_LE(liveOf(*app).offset, 8192);             // a pass of a run that goes on: one read
      EXPECT_EQ(env.server->Counts().records, before);  // only records sent already
    }
  }
}

class LiveUploadSignIn : public LiveUpload {
 protected:
  static devserver::Options signIn() {
    devserver::Options o;
    o.require_login = true;
    return o;
  }
  LiveUploadSignIn() : LiveUpload(signIn()) {}
};

TEST_F(LiveUploadSignIn, RefusedWhileSignInIsNeeded) {
  // The saved files hold no records, so only the live upload meets the sign-in answer.
  log.Write(RLine("M1", LiveKill("Bob Aggra", 1)) + "\n");
  SyncResult r = app->SyncOnce(env.ctx);
  EXPECT_FALSE(r.Err());
  auto accs = app->Accounts();
  EXPECT_TRUE((*accs)[0]->NeedsLogin());
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(liveOf(*app).records["M1"].size(), 1u);
  }
  int before = env.server->Requests("/v1/records");
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/records"), before);  // not tried while waiting
}

}  // namespace
}  // namespace ostrel::desktop
