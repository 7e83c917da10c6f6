#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/combatlog/testlines.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/tail_testing.h"
#include "tools/gen-combatlog/generate.h"

namespace ostrel::desktop {
namespace {

using namespace combatlog::testlines;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

const Who kBob{"Player-4701-0A1B2C3D", "Bob-Aggra", kMeFlags};
const Who kCat{"Player-4701-0A1B2C3E", "Cat-Aggra", kMeFlags};
const Who kFoe{"Player-4701-0F000001", "Grub-Stonemaul", kEnemyFlags};
const Who kAlly{"Player-4701-0A000001", "Tam-Aggra", kAllyFlags};
Who foe(int i) {
  return Who{fmt::format("Player-4701-0E{:06X}", i), fmt::format("Foe{}-Stonemaul", i),
             kEnemyFlags};
}

std::string logsDir(SyncEnv& env) {
  std::string d = env.Game().Dir() + "/Logs";
  EXPECT_TRUE(base::MakeDirs(d));
  return d;
}

void writeFile(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream f(path,
                  append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  f << text;
}

std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// A log start as the game writes it, logged by me.
std::vector<std::string> start(const Who& me, int64_t ms = 0, bool zone = true) {
  std::vector<std::string> out{version(ms)};
  if (zone) out.push_back(zoneChange(ms, "Elwynn Forest"));
  out.push_back(spellEvent(ms, "SPELL_AURA_APPLIED", me, me, "Stealth"));
  return out;
}

// me kills the victim at ms.
std::vector<std::string> kill(const Who& me, const Who& victim, int64_t ms) {
  return {spellDamage(ms - 500, me, victim, 900, -1, "Mortal Strike"), died(ms, victim)};
}

nlohmann::json lastRecords(SyncEnv& env) {
  return nlohmann::json::parse(env.server->LastBody("/v1/records"));
}

int countLines(const SyncEnv& env, std::string_view fragment) {
  int n = 0;
  for (const std::string& l : env.sink->Lines()) n += l.find(fragment) != std::string::npos;
  return n;
}

TEST(CombatLog, IdentitiesDecideTheOwningAccount) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB({testkit::IdentityRecord("Bob Aggra", kBob.guid)})),
            {{"Aggra", "Bob-Aggra"}});
  env.Saved("ACC2", SavedText(DB({testkit::IdentityRecord("Cat Aggra", kCat.guid)}, "M2")),
            {{"Aggra", "Cat-Aggra"}});
  std::string dir = logsDir(env);
  auto log = start(kCat);
  for (auto& l : kill(kCat, kFoe, 5000)) log.push_back(l);
  writeFile(dir + "/WoWCombatLog-051826_210000.txt", lines(log));

  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(r.Value().Sent, 3);  // two identity records and one kill
  EXPECT_EQ(env.State("ACC1").Sent.size(), 1u);
  state::State st2 = env.State("ACC2");
  std::string id = fmt::format("Cat Aggra:{}", (kBaseUnixMs + 5000) * 10);
  ASSERT_TRUE(st2.Done(id));
  EXPECT_EQ(st2.Sent.at(id), "sent");

  nlohmann::json body = lastRecords(env);
  ASSERT_EQ(body["records"].size(), 1u);
  const nlohmann::json& rec = body["records"][0]["record"];
  EXPECT_EQ(rec["kind"], "kill");
  EXPECT_EQ(rec["origin"], "Cat Aggra");
  EXPECT_EQ(rec["prev"], "0");
  EXPECT_EQ(rec["t"], (kBaseUnixMs + 5000) / 1000);
  const nlohmann::json& d = rec["data"];
  EXPECT_EQ(d["victim"], kFoe.guid);
  EXPECT_EQ(d["victimName"], "Grub");
  EXPECT_EQ(d["victimFaction"], "Alliance");
  EXPECT_EQ(d["killerName"], "Cat Aggra");
  EXPECT_EQ(d["killerFaction"], "Horde");
  EXPECT_EQ(d["zone"], "Elwynn Forest");
  EXPECT_EQ(d["source"], "combatlog");
  EXPECT_EQ(d["deathId"],
            detail::combatlogDeathID(kFoe.guid, "Elwynn Forest", (kBaseUnixMs + 5000) / 1000));
  EXPECT_FALSE(d.contains("assists"));  // before the assists' instant

  auto accs = app->Accounts();
  detail::appCore& core = testkit::coreOf(*app);
  {
    detail::engineLock l(core.engineMu);
    EXPECT_EQ(core.ids.at(kCat.guid).acc, (*accs)[1].get());
  }
  {
    base::MutexLock l(core.statusMu);
    const CombatLogStatus& cs = core.status.CombatLog;
    EXPECT_EQ(cs.File, "WoWCombatLog-051826_210000.txt");
    EXPECT_EQ(cs.Deaths, 1);
    EXPECT_EQ(cs.Sent, 1);
    EXPECT_EQ(cs.Waiting, 0);
    EXPECT_NE(cs.ReadAt, base::WallTime{});
    EXPECT_NE(cs.LastUpload, base::WallTime{});
  }

  // Nothing new: nothing sent again, in this run or the next.
  SyncResult again = app->SyncOnce(env.ctx);
  EXPECT_EQ(again.Value().Sent, 0);
  auto fresh = env.Open();
  SyncResult rerun = fresh->SyncOnce(env.ctx);
  EXPECT_EQ(rerun.Value().Sent, 0);
}

TEST(CombatLog, DeathsOfAnUnknownCharacterWaitAndThenGo) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB({testkit::IdentityRecord("Bob Aggra", kBob.guid)})),
            {{"Aggra", "Bob-Aggra"}});
  std::string dir = logsDir(env);
  auto log = start(kCat);
  for (auto& l : kill(kCat, kFoe, 5000)) log.push_back(l);
  writeFile(dir + "/WoWCombatLog-1.txt", lines(log));
  env.clock.SetWall(base::FromUnixSeconds(kBaseUnixMs / 1000 + 3600));
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  {
    detail::engineLock l(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(testkit::combatOf(*app).tail.pending.size(), 1u);
  }
  env.clock.SetWall(base::FromUnixSeconds(kBaseUnixMs / 1000 + 49 * 3600));
  app->SyncOnce(env.ctx);
  detail::engineLock l(testkit::coreOf(*app).engineMu);
  EXPECT_TRUE(testkit::combatOf(*app).tail.pending.empty());
}

int64_t statusDeaths(App& app) {
  detail::appCore& core = testkit::coreOf(app);
  base::MutexLock l(core.statusMu);
  return core.status.CombatLog.Deaths;
}

// Reads the log through the tail alone (no accounts, no server). The tail is looked at with the
// engine lock held (engineMu()); read takes it itself.
struct TailOnly {
  SyncEnv env;
  std::string dir = logsDir(env);
  std::unique_ptr<App> app = env.Open();
  base::Mutex& engineMu() { return testkit::coreOf(*app).engineMu; }
  detail::logTail& tail() REQUIRES(detail::theEngine) { return testkit::combatOf(*app).tail; }
  void read() {
    detail::engineLock l(engineMu());
    testkit::combatOf(*app).readCombatLog();
  }
};

TEST(CombatLog, ADeathIsHeldUntilTheZoneIsNamed) {
  TailOnly t;
  auto log = start(kBob, 0, false);
  for (auto& l : kill(kBob, kFoe, 1000)) log.push_back(l);
  log.push_back(spellEvent(60000, "SPELL_AURA_APPLIED", kBob, kBob, "Stealth"));
  writeFile(t.dir + "/WoWCombatLog-1.txt", lines(log));
  t.read();
  {
    detail::engineLock l(t.engineMu());
    ASSERT_EQ(t.tail().held.size(), 1u);
    EXPECT_TRUE(t.tail().pending.empty());
  }
  writeFile(t.dir + "/WoWCombatLog-1.txt", lines({zoneChange(1000 + 119000, "Duskwood")}), true);
  t.read();
  {
    detail::engineLock l(t.engineMu());
    EXPECT_TRUE(t.tail().held.empty());
    ASSERT_EQ(t.tail().pending.size(), 1u);
    EXPECT_EQ(t.tail().pending[0].d.Zone, "Duskwood");
  }

  // Named 121 s after, once other lines passed the mark: dropped with a line.
  for (auto& l : kill(kBob, foe(1), 200000))
    writeFile(t.dir + "/WoWCombatLog-1.txt", l + "\n", true);
  t.read();
  // The zone is still Duskwood: placed at once. A zone change to "" is what leaves a death
  // unnamed, so test the drop on a fresh log with no zone at all.
  {
    detail::engineLock l(t.engineMu());
    EXPECT_EQ(t.tail().pending.size(), 2u);
  }

  TailOnly u;
  auto log2 = start(kBob, 0, false);
  for (auto& l : kill(kBob, kFoe, 1000)) log2.push_back(l);
  log2.push_back(spellEvent(1000 + 120500, "SPELL_AURA_APPLIED", kBob, kBob, "Stealth"));
  log2.push_back(zoneChange(1000 + 121000, "Duskwood"));
  writeFile(u.dir + "/WoWCombatLog-1.txt", lines(log2));
  u.read();
  {
    detail::engineLock l(u.engineMu());
    EXPECT_TRUE(u.tail().held.empty());
    EXPECT_TRUE(u.tail().pending.empty());
  }
  EXPECT_EQ(countLines(u.env, "combat log death dropped: the log named no zone in time"), 1);
  EXPECT_EQ(countLines(u.env, kFoe.guid), 1);
}

TEST(CombatLog, HeldDeathsAreDroppedWhenTheLogEnds) {
  TailOnly t;
  auto log = start(kBob, 0, false);
  for (auto& l : kill(kBob, kFoe, 1000)) log.push_back(l);
  writeFile(t.dir + "/WoWCombatLog-1.txt", lines(log));
  testsupport::SetModTime(t.dir + "/WoWCombatLog-1.txt", testsupport::At(1700000000));
  t.read();
  {
    detail::engineLock l(t.engineMu());
    ASSERT_EQ(t.tail().held.size(), 1u);
  }
  writeFile(t.dir + "/WoWCombatLog-2.txt", lines(start(kBob)));
  testsupport::SetModTime(t.dir + "/WoWCombatLog-2.txt", testsupport::At(1700000100));
  t.read();
  {
    detail::engineLock l(t.engineMu());
    EXPECT_EQ(t.tail().file, t.dir + "/WoWCombatLog-2.txt");
    EXPECT_TRUE(t.tail().held.empty());
  }
  EXPECT_TRUE(t.env.sink->Has(
      {"combat log deaths dropped: the log ended before naming their zone", "deaths=1"}));
}

TEST(CombatLog, DeathIndexesWithinOneMillisecond) {
  TailOnly t;
  auto log = start(kBob);
  for (int i = 0; i < 11; i++) log.push_back(spellDamage(500, kBob, foe(i), 900));
  for (int i = 0; i < 11; i++) log.push_back(died(1000, foe(i)));
  writeFile(t.dir + "/WoWCombatLog-1.txt", lines(log));
  t.read();
  {
    detail::engineLock l(t.engineMu());
    ASSERT_EQ(t.tail().pending.size(), 10u);  // the eleventh is dropped
    detail::nameMap none;
    for (int k = 0; k < 10; k++) {
      EXPECT_EQ(t.tail().pending[size_t(k)].k, k);
      record::Record r =
          detail::combatRecord("Bob Aggra", "Horde", none, none, t.tail().pending[size_t(k)], none);
      EXPECT_EQ(r.ID, fmt::format("Bob Aggra:{}{}", kBaseUnixMs + 1000, k));
    }
  }
  EXPECT_EQ(statusDeaths(*t.app), 11);  // the dropped one counts too
}

TEST(CombatLog, AssistsFromTheirInstantOn) {
  detail::pendingDeath p;
  p.d.Me = kBob.guid;
  p.d.Victim = kFoe.guid;
  p.d.VictimName = "Grub";
  p.d.Killer = kAlly.guid;
  p.d.KillerName = "Tam";
  p.d.KillerFriendly = true;
  p.d.Zone = "Duskwood";
  p.d.Assists = {{kBob.guid, "Bob"}, {"Player-4701-0A000009", "Ann"}};
  detail::nameMap names{{"Player-4701-0A000009", "Ann Aggra"}, {kAlly.guid, "Tam Aggra"}};
  detail::nameMap classes{{kFoe.guid, "ROGUE"}}, sexes{{kFoe.guid, "male"}};
  p.d.T = base::FromUnixSeconds(detail::kAssistsFromUnix - 1);
  record::Record before = detail::combatRecord("Bob Aggra", "Horde", names, classes, p, sexes);
  EXPECT_FALSE(before.Data.contains("assists"));
  EXPECT_EQ(before.Kind, "death");  // witnessed: the killer is not the logging character
  EXPECT_EQ(std::get<std::string>(before.Data.at("killerName")), "Tam Aggra");
  EXPECT_EQ(std::get<std::string>(before.Data.at("killerFaction")), "Horde");
  EXPECT_EQ(std::get<std::string>(before.Data.at("victimFaction")), "Alliance");
  EXPECT_EQ(std::get<std::string>(before.Data.at("victimClass")), "ROGUE");
  EXPECT_EQ(std::get<std::string>(before.Data.at("victimSex")), "male");
  EXPECT_EQ(before.Hash, record::AddonHash(before));
  p.d.T = base::FromUnixSeconds(detail::kAssistsFromUnix);
  record::Record at = detail::combatRecord("Bob Aggra", "Horde", names, classes, p, sexes);
  EXPECT_EQ(std::get<std::string>(at.Data.at("assists")),
            kBob.guid + "=Bob Aggra;Player-4701-0A000009=Ann Aggra");
}

TEST(CombatLog, AFolderWithPatternCharactersAndABackslash) {
  testsupport::TempDir tmp;
  std::string dir = tmp.Join("we[ir]d*\\x?");
  ASSERT_TRUE(base::MakeDirs(dir));
  writeFile(dir + "/WoWCombatLog-a.txt", "x\n");
  writeFile(dir + "/WoWCombatLog-b.txt", "x\n");
  testsupport::SetModTime(dir + "/WoWCombatLog-a.txt", testsupport::At(1700000000));
  testsupport::SetModTime(dir + "/WoWCombatLog-b.txt", testsupport::At(1700000000));
  EXPECT_EQ(detail::newestCombatLog(base::Folder::Open(dir).value()),
            dir + "/WoWCombatLog-a.txt");  // a tie: the first name
  testsupport::SetModTime(dir + "/WoWCombatLog-b.txt", testsupport::At(1700000001));
  EXPECT_EQ(detail::newestCombatLog(base::Folder::Open(dir).value()), dir + "/WoWCombatLog-b.txt");
}

// The newest log is the player's own regular file with the latest time that is not far ahead of
// the clock: another user's file, a FIFO, or a log dated a year ahead would hide the log the game
// writes now.
TEST(CombatLog, TheNewestLogIsThePlayersOwnAndNotDatedAhead) {
  const base::WallTime now = testsupport::At(1800000000);
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> plant;
    std::vector<std::string> ahead;
  };
  const Case cases[] = {
      {"a log of the player's dated a year ahead",
       [&](const std::string& dir) {
         writeFile(dir + "/WoWCombatLog-z.txt", "x\n");
         testsupport::SetModTime(dir + "/WoWCombatLog-z.txt", now + std::chrono::hours(24 * 365));
       },
       {"WoWCombatLog-z.txt"}},
      {"another user's log",
       [&](const std::string& dir) {
         if (::geteuid() != 0) return;  // making another user's file needs root
         writeFile(dir + "/WoWCombatLog-z.txt", "x\n");
         testsupport::SetModTime(dir + "/WoWCombatLog-z.txt", now);
         ASSERT_EQ(::chown((dir + "/WoWCombatLog-z.txt").c_str(), 65534, 65534), 0);
       },
       {}},
      {"a FIFO",
       [&](const std::string& dir) {
         ASSERT_EQ(::mkfifo((dir + "/WoWCombatLog-z.txt").c_str(), 0600), 0);
         testsupport::SetModTime(dir + "/WoWCombatLog-z.txt", now);
       },
       {}},
      {"a link of the player's to the live log",
       [&](const std::string& dir) {
         ASSERT_EQ(::symlink("WoWCombatLog-a.txt", (dir + "/WoWCombatLog-b.txt").c_str()), 0);
       },
       {}},
      // Anyone who may write the folder may have moved the player's link there.
      {"a link of the player's to a private file, in a Logs folder others may write",
       [&](const std::string& dir) {
         const std::string secret = dir + "/private/notes.txt";
         ASSERT_TRUE(base::MakeDirs(dir + "/private", 0700));
         writeFile(secret, "x\n");
         testsupport::SetModTime(secret, now);
         ASSERT_EQ(::symlink(secret.c_str(), (dir + "/WoWCombatLog-b.txt").c_str()), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string dir = tmp.Path();
    writeFile(dir + "/WoWCombatLog-a.txt", "x\n");
    testsupport::SetModTime(dir + "/WoWCombatLog-a.txt", now - std::chrono::minutes(1));
    c.plant(dir);
    detail::newestLog found = detail::findNewestCombatLog(base::Folder::Open(dir).value(), now);
    EXPECT_EQ(found.path, dir + "/WoWCombatLog-a.txt");
    std::vector<std::string> ahead;
    for (const std::string& p : found.ahead) ahead.push_back(p.substr(dir.size() + 1));
    EXPECT_EQ(ahead, c.ahead);
  }
  // A few minutes ahead (a clock set a little wrong) still counts.
  testsupport::TempDir tmp;
  writeFile(tmp.Path() + "/WoWCombatLog-a.txt", "x\n");
  writeFile(tmp.Path() + "/WoWCombatLog-b.txt", "x\n");
  testsupport::SetModTime(tmp.Path() + "/WoWCombatLog-a.txt", now);
  testsupport::SetModTime(tmp.Path() + "/WoWCombatLog-b.txt", now + std::chrono::minutes(2));
  EXPECT_EQ(detail::findNewestCombatLog(base::Folder::Open(tmp.Path()).value(), now).path,
            tmp.Path() + "/WoWCombatLog-b.txt");
  // Every log dated far ahead (the clock was wrong when they were written): the latest of them is
  // the newest, as the tail follows it; of two of one time, the first name.
  for (const char* name : {"a", "b"})
    testsupport::SetModTime(tmp.Path() + "/WoWCombatLog-" + name + ".txt",
                            now + std::chrono::hours(48));
  writeFile(tmp.Path() + "/WoWCombatLog-c.txt", "x\n");
  testsupport::SetModTime(tmp.Path() + "/WoWCombatLog-c.txt", now + std::chrono::hours(47));
  detail::newestLog ahead =
      detail::findNewestCombatLog(base::Folder::Open(tmp.Path()).value(), now);
  EXPECT_EQ(ahead.path, tmp.Path() + "/WoWCombatLog-a.txt");
  EXPECT_EQ(ahead.ahead.size(), 3u);
}

// The app's passes: a log dated a year ahead of the system's clock is read, but not followed as
// the newest beside the player's log being written (one warning names it over several passes);
// alone, it is the newest.
TEST(CombatLog, ALogDatedAheadIsNotFollowedAndNamedOnce) {
  for (bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside the player's log" : "alone");
    SyncEnv env;
    env.Saved("ACC1", SavedText(DB({testkit::IdentityRecord("Bob Aggra", kBob.guid)})),
              {{"Aggra", "Bob-Aggra"}});
    const std::string dir = logsDir(env);
    const std::string ahead = dir + "/WoWCombatLog-z.txt";
    writeFile(ahead, "x\n");
    testsupport::SetModTime(ahead, base::SystemClock().Now() + std::chrono::hours(24 * 365));
    if (beside) writeFile(dir + "/WoWCombatLog-a.txt", "x\n");
    auto app = env.Open();
    for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
    EXPECT_EQ(countLines(env, "combat log dated in the future; not followed"), beside ? 1 : 0);
    EXPECT_EQ(env.sink->Has({"combat log dated in the future; not followed", ahead}), beside);
    detail::engineLock l(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(testkit::combatOf(*app).tail.file, beside ? dir + "/WoWCombatLog-a.txt" : ahead);
  }
}

// The deaths a whole log holds, as one parser fed every line reports them (the oracle).
int64_t deathsIn(const std::string& text) {
  combatlog::Parser p;
  int64_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    n += int64_t(p.Feed(std::string_view(text).substr(pos, nl - pos)).size());
    pos = nl + 1;
  }
  return n;
}

TEST(CombatLog, ANewerLogWaitsUntilTheOldOneIsRead) {
  TailOnly t;
  {
    detail::engineLock l(t.engineMu());
    t.tail().chunk = 64 << 10;
  }
  std::string old = gencombatlog::GenerateText({.seed = 7, .bytes = 600 << 10});
  std::string newer = gencombatlog::GenerateText({.seed = 8, .bytes = 100 << 10});
  int64_t want = deathsIn(old) + deathsIn(newer);
  ASSERT_GT(deathsIn(old), 10);
  writeFile(t.dir + "/WoWCombatLog-1.txt", old);
  testsupport::SetModTime(t.dir + "/WoWCombatLog-1.txt", testsupport::At(1700000000));
  t.read();
  {
    detail::engineLock l(t.engineMu());
    EXPECT_LE(t.tail().offset, 64 << 10);  // through the chunk's last line end
    EXPECT_GT(t.tail().offset, 60 << 10);
  }
  writeFile(t.dir + "/WoWCombatLog-2.txt", newer);  // the game rotated its log
  auto following = [&] {
    detail::engineLock l(t.engineMu());
    return t.tail().file;
  };
  int passes = 1;
  while (following() != t.dir + "/WoWCombatLog-2.txt" && passes < 100) {
    t.read();
    ++passes;
  }
  EXPECT_GE(passes, 10);  // one chunk a pass
  for (int i = 0; i < 3; i++) t.read();
  EXPECT_EQ(statusDeaths(*t.app), want);
}

// A one-pass run (-once) has no later pass: it reads the log on, a chunk at a time with each
// chunk's deaths sent before the next, until it has caught up.
TEST(CombatLog, OnePassReadsOnUntilCaughtUp) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB({testkit::IdentityRecord("Bob Aggra", kBob.guid)})),
            {{"Aggra", "Bob-Aggra"}});
  std::string text = gencombatlog::GenerateText(
      {.seed = 7, .bytes = 600 << 10, .meGUID = kBob.guid, .meName = kBob.name});
  ASSERT_GT(deathsIn(text), 10);
  writeFile(logsDir(env) + "/WoWCombatLog-1.txt", text);
  Config c = env.Cfg();
  c.OnePass = true;
  auto app = env.OpenWith(c);
  detail::appCore& core = testkit::coreOf(*app);
  {
    detail::engineLock l(core.engineMu);
    testkit::combatOf(*app).tail.chunk = 64 << 10;
  }
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  {
    detail::engineLock l(core.engineMu);
    EXPECT_EQ(testkit::combatOf(*app).tail.offset, int64_t(text.size()));
  }
  EXPECT_EQ(statusDeaths(*app), deathsIn(text));
  {
    detail::engineLock l(core.engineMu);
    EXPECT_TRUE(testkit::combatOf(*app).tail.pending.empty());
  }
  base::MutexLock l(core.statusMu);
  EXPECT_GT(core.status.CombatLog.Sent, 10);
  EXPECT_EQ(r.Value().Sent, 1 + core.status.CombatLog.Sent);  // and the identity record
}

TEST(CombatLog, AnOverlongLineIsSkippedWithOneWarning) {
  TailOnly t;
  {
    detail::engineLock l(t.engineMu());
    t.tail().chunk = 4096;
  }
  auto head = start(kBob);
  std::string text = lines(head) + std::string(10000, 'x') + "\n";
  for (auto& l : kill(kBob, kFoe, 5000)) text += l + "\n";
  writeFile(t.dir + "/WoWCombatLog-1.txt", text);
  for (int i = 0; i < 6; i++) t.read();
  EXPECT_EQ(countLines(t.env, "combat log: skipping an overlong line"), 1);
  detail::engineLock l(t.engineMu());
  EXPECT_EQ(t.tail().offset, int64_t(text.size()));
  EXPECT_EQ(t.tail().pending.size(), 1u);
}

TEST(CombatLog, AnUnfinishedLastLineWaits) {
  TailOnly t;
  auto log = start(kBob);
  std::string text = lines(log) + spellDamage(4500, kBob, kFoe, 900);
  writeFile(t.dir + "/WoWCombatLog-1.txt", text);
  t.read();
  {
    detail::engineLock l(t.engineMu());
    EXPECT_EQ(t.tail().offset, int64_t(lines(log).size()));
  }
  writeFile(t.dir + "/WoWCombatLog-1.txt", "\n" + died(5000, kFoe) + "\n", true);
  t.read();
  detail::engineLock l(t.engineMu());
  EXPECT_EQ(t.tail().pending.size(), 1u);
}

// The lines with their stamps in a form the game doesn't write (a four-digit zone offset).
std::vector<std::string> unknownForm(std::vector<std::string> ls) {
  for (std::string& l : ls) l.insert(l.find("  "), "+0200");
  return ls;
}

UnreadableLog statusUnreadable(App& app) {
  detail::appCore& core = testkit::coreOf(app);
  base::MutexLock l(core.statusMu);
  return core.status.CombatLog.Unreadable;
}

// A log none of whose lines has a stamp that reads gives nothing, and says so: one warning for
// the log, the problem in the status (and what the status command reads of the newest log) while
// it lasts; a read that reads lines again clears it, and so does another log followed. A log that
// reads says none of it.
TEST(CombatLog, ALogWhoseLinesDontReadIsSaidPlainly) {
  const std::string kWarn = "combat log not read: its lines' time stamps";
  TailOnly t;
  std::vector<std::string> log = start(kBob);
  for (auto& l : kill(kBob, kFoe, 5000)) log.push_back(l);
  const std::string path = t.dir + "/WoWCombatLog-1.txt";
  writeFile(path, lines(unknownForm(log)) + "\n");  // an empty line is no line of the log
  const UnreadableLog want{.File = "WoWCombatLog-1.txt",
                           .Lines = int64_t(log.size()),
                           .Unreadable = int64_t(log.size()),
                           .First = stamp(0) + "+0200"};
  t.read();
  EXPECT_EQ(statusUnreadable(*t.app), want);
  EXPECT_EQ(t.app->CheckCombatLog(), want);
  EXPECT_EQ(want.Text(),
            "Couldn't read the combat log WoWCombatLog-1.txt: 5 of its 5 lines have "
            "no time stamp the app can read (the first begins \"5/18/2026 "
            "21:00:00.000+0200\"), so their deaths and tallies aren't sent.");
  // More such lines: no second warning; the problem counts them.
  writeFile(path, lines(unknownForm({spellDamage(9000, kBob, kFoe, 10)})), true);
  t.read();
  ASSERT_EQ(countLines(t.env, kWarn), 1);
  for (const std::string& l : t.env.sink->Lines())
    if (l.find(kWarn) != std::string::npos) {
      EXPECT_NE(l.find("/Logs/WoWCombatLog-1.txt\" lines=5"), std::string::npos) << l;
      EXPECT_NE(l.find("lines=5 unreadable=5"), std::string::npos) << l;
      EXPECT_NE(l.find("first=\"5/18/2026 21:00:00.000+0200\""), std::string::npos) << l;
    }
  EXPECT_EQ(statusUnreadable(*t.app).Unreadable, 6);
  {
    detail::engineLock l(t.engineMu());
    EXPECT_TRUE(t.tail().pending.empty());
  }

  // The log reads from here on (most of it still doesn't): the problem stays while most of the
  // log so far is unreadable, and goes once most of it reads.
  std::vector<std::string> good;
  for (int i = 0; i < 4; i++) good.push_back(spellDamage(10000 + i, kBob, kFoe, 10));
  writeFile(path, lines(good), true);
  t.read();
  EXPECT_EQ(statusUnreadable(*t.app).Lines, 10);
  writeFile(path, lines(good) + lines(kill(kBob, foe(1), 20000)), true);
  t.read();
  EXPECT_EQ(statusUnreadable(*t.app), UnreadableLog{});
  EXPECT_EQ(countLines(t.env, kWarn), 1);
  {
    detail::engineLock l(t.engineMu());
    EXPECT_EQ(t.tail().held.size(), 1u);  // its zone was named in a line that didn't read
  }

  // A newer log that doesn't read is said once too, and following the one after it clears that.
  writeFile(t.dir + "/WoWCombatLog-2.txt", lines(unknownForm(start(kBob, 30000))));
  testsupport::SetModTime(path, testsupport::At(1700000000));
  t.read();
  t.read();
  EXPECT_EQ(statusUnreadable(*t.app).File, "WoWCombatLog-2.txt");
  EXPECT_EQ(countLines(t.env, kWarn), 2);
  testsupport::SetModTime(t.dir + "/WoWCombatLog-2.txt", testsupport::At(1700000001));
  writeFile(t.dir + "/WoWCombatLog-3.txt", "");
  t.read();
  EXPECT_EQ(statusUnreadable(*t.app), UnreadableLog{});
  EXPECT_EQ(t.app->CheckCombatLog(), UnreadableLog{});  // an empty log reads

  // A log that reads says nothing.
  TailOnly fine;
  writeFile(fine.dir + "/WoWCombatLog-1.txt", lines(log));
  fine.read();
  EXPECT_EQ(statusUnreadable(*fine.app), UnreadableLog{});
  EXPECT_EQ(fine.app->CheckCombatLog(), UnreadableLog{});
  EXPECT_EQ(countLines(fine.env, kWarn), 0);
}

// A log whose advanced blocks are of a width the parser doesn't read (here 20 fields) says so
// once, with the log and the width; its deaths still go. A log that reads says nothing.
TEST(CombatLog, ALogWhoseBlocksDontReadIsSaidOnce) {
  const std::string kWarn = "combat log: advanced blocks this app can't read";
  auto wide = [](std::string line) {  // one more field in the block's middle
    const size_t owner = line.find(",0000000000000000,");
    return line.insert(owner + 18, "0,");
  };
  TailOnly t;
  std::vector<std::string> log = start(kBob);
  log.push_back(wide(spellDamage(4000, kBob, kFoe, 900)));
  log.push_back(partyKill(4500, kBob, kFoe));
  log.push_back(died(5000, kFoe));
  const std::string path = t.dir + "/WoWCombatLog-1.txt";
  writeFile(path, lines(log));
  t.read();
  writeFile(path, lines({wide(spellDamage(9000, kBob, kFoe, 10))}), true);
  t.read();
  ASSERT_EQ(countLines(t.env, kWarn), 1);
  for (const std::string& l : t.env.sink->Lines())
    if (l.find(kWarn) != std::string::npos) {
      EXPECT_NE(l.find("/Logs/WoWCombatLog-1.txt\" width=20"), std::string::npos) << l;
    }
  {
    detail::engineLock l(t.engineMu());
    EXPECT_EQ(t.tail().pending.size(), 1u);
  }
  TailOnly fine;
  std::vector<std::string> good = start(kBob);
  for (auto& l : kill(kBob, kFoe, 5000)) good.push_back(l);
  writeFile(fine.dir + "/WoWCombatLog-1.txt", lines(good));
  fine.read();
  EXPECT_EQ(countLines(fine.env, kWarn), 0);
}

TEST(CombatLog, BadInputNeverCrashes) {
  // Random bytes, and NUL bytes inside otherwise good lines.
  TailOnly t;
  std::mt19937 rng(5);
  std::string junk(300000, '\0');
  for (char& c : junk) c = char(rng());
  writeFile(t.dir + "/WoWCombatLog-1.txt", junk);
  for (int i = 0; i < 3; i++) t.read();
  {
    detail::engineLock l(t.engineMu());
    EXPECT_EQ(t.tail().offset, int64_t(junk.rfind('\n') + 1));
  }
  std::string nul = lines(start(kBob));
  for (auto& l : kill(kBob, kFoe, 5000)) {
    std::string x = l;
    x.insert(x.size() / 2, 1, '\0');
    nul += x + "\n";
  }
  nul += std::string("\0\0\0\n", 4);
  writeFile(t.dir + "/WoWCombatLog-1.txt", nul);  // shorter than the offset: read again
  t.read();
  {
    detail::engineLock l(t.engineMu());
    EXPECT_EQ(t.tail().offset, int64_t(nul.size()));
  }
  EXPECT_EQ(countLines(t.env, "the file shrank or was replaced"), 1);
}

TEST(CombatLog, TruncatedOrReplacedLogsStartOverWithoutSendingTwice) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB({testkit::IdentityRecord("Bob Aggra", kBob.guid)})),
            {{"Aggra", "Bob-Aggra"}});
  std::string dir = logsDir(env);
  std::string path = dir + "/WoWCombatLog-1.txt";
  auto log = start(kBob);
  for (auto& l : kill(kBob, kFoe, 5000)) log.push_back(l);
  for (auto& l : kill(kBob, foe(1), 9000)) log.push_back(l);
  writeFile(path, lines(log));
  auto app = env.Open();
  SyncResult first = app->SyncOnce(env.ctx);
  ASSERT_FALSE(first.Err()) << first.Err()->Text();
  EXPECT_EQ(first.Value().Sent, 3);

  // Truncated: the first kill only, shorter than what was read.
  auto shorter = start(kBob);
  for (auto& l : kill(kBob, kFoe, 5000)) shorter.push_back(l);
  writeFile(path, lines(shorter));
  SyncResult second = app->SyncOnce(env.ctx);
  ASSERT_FALSE(second.Err()) << second.Err()->Text();
  EXPECT_EQ(second.Value().Sent, 0);
  EXPECT_EQ(countLines(env, "the file shrank or was replaced"), 1);

  // Replaced by another, longer file of the same name: read from its start, the new kill only.
  auto other = log;
  for (auto& l : kill(kBob, foe(2), 20000)) other.push_back(l);
  std::string tmp = dir + "/x.tmp";
  writeFile(tmp, lines(other));
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  SyncResult third = app->SyncOnce(env.ctx);
  ASSERT_FALSE(third.Err()) << third.Err()->Text();
  EXPECT_EQ(third.Value().Sent, 1);
  EXPECT_EQ(countLines(env, "the file shrank or was replaced"), 2);
  EXPECT_EQ(env.server->Counts().records, 4u);
}

TEST(CombatLog, AFailedUploadKeepsTheDeathsAndTheErrorIsWrapped) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB({testkit::IdentityRecord("Bob Aggra", kBob.guid)})),
            {{"Aggra", "Bob-Aggra"}});
  std::string dir = logsDir(env);
  auto log = start(kBob);
  for (auto& l : kill(kBob, kFoe, 5000)) log.push_back(l);
  writeFile(dir + "/WoWCombatLog-1.txt", lines(log));
  env.Fault({.path = "/v1/records", .status = 0});
  env.Fault({.path = "/v1/records", .status = 503, .body = R"({"error":"down"})"});
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_TRUE(r.Err());
  EXPECT_TRUE(r.Err()->Text().starts_with("combat log: account ACC1: ")) << r.Err()->Text();
  {
    detail::engineLock l(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(testkit::combatOf(*app).tail.pending.size(), 1u);
  }
  SyncResult again = app->SyncOnce(env.ctx);
  ASSERT_FALSE(again.Err()) << again.Err()->Text();
  EXPECT_EQ(again.Value().Sent, 1);
  detail::engineLock l(testkit::coreOf(*app).engineMu);
  EXPECT_TRUE(testkit::combatOf(*app).tail.pending.empty());
}

// A FIFO, or a link to /dev/zero, in the place of the newest combat log or of General.log:
// nothing is read from it and the pass ends. General.log's is named by one warning over several
// passes; a combat log's is no log of the player's, so it is never taken for the newest.
TEST(CombatLog, LogsThatAreNoRegularFilesAreNotReadAndNamedOnce) {
  struct Case {
    std::string name;
    bool fifo;
    std::string file;     // under Logs
    std::string warning;  // "": none
  };
  const Case cases[] = {
      {"fifo combat log", true, "WoWCombatLog-1.txt", ""},
      {"fifo General.log", true, "General.log", "General.log: not a regular file; not read"},
      {"/dev/zero combat log", false, "WoWCombatLog-1.txt", ""},
      {"/dev/zero General.log", false, "General.log", "General.log: not a regular file; not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEnv env;
    env.Saved("ACC1", SavedText(DB({testkit::IdentityRecord("Bob Aggra", kBob.guid)})),
              {{"Aggra", "Bob-Aggra"}});
    std::string path = logsDir(env) + "/" + c.file;
    if (c.fifo)
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    auto app = env.Open();
    for (int pass = 0; pass < 3; ++pass) {
      auto done = std::async(std::launch::async, [&] { return app->SyncOnce(env.ctx); });
      if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // A reader waits in the FIFO's open: a writer lets it go on, so the test can end.
        int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        done.wait();
        if (w >= 0) ::close(w);
        FAIL() << "the pass waited on the FIFO";
      }
      SyncResult r = done.get();
      EXPECT_FALSE(r.Err()) << r.Err()->Text();
    }
    if (c.warning.empty()) {
      EXPECT_EQ(countLines(env, "not a regular file"), 0);
    } else {
      EXPECT_EQ(countLines(env, c.warning), 1);
      EXPECT_TRUE(env.sink->Has({c.warning, path}));
    }
    detail::engineLock l(testkit::coreOf(*app).engineMu);
    EXPECT_EQ(testkit::combatOf(*app).tail.offset, 0);
    EXPECT_TRUE(testkit::combatOf(*app).tail.file.empty());
    EXPECT_EQ(testkit::liveOf(*app).offset, 0);
  }
}

}  // namespace
}  // namespace ostrel::desktop
