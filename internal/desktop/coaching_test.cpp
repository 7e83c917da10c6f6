// Duel coaching: queueing, the waits for the combat log, coached, no-log and partial cards, the
// opponent chosen by the fight model, the settings hook, the card and report limits, the
// catch-up file, a log written east of UTC, and queueing beside coaching on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/file.h"
#include "internal/coach/coach.h"
#include "internal/combatlog/duelgen.h"
#include "internal/combatlog/tables.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/coach_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/talents/talents.h"
#include "internal/testsupport/testsupport.h"
#include "tools/gen-combatlog/duels.h"
#include "tools/gen-gamedir/gamedir.h"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;
using testkit::coachOf;
using testkit::coreOf;
using testkit::SyncEnv;

constexpr std::string_view kOwner = "Mira Hollowmere";

void InitTables() {
  static const bool ok = [] {
    EXPECT_TRUE(talents::Init().has_value());
    EXPECT_TRUE(combatlog::Init().has_value());
    EXPECT_TRUE(coach::Init().has_value());
    return true;
  }();
  (void)ok;
}

// A generated duel: the saved file's record of it, the player's GUID and the log's lines.
struct GenDuel {
  protocol::Duel duel;
  std::string me;
  std::vector<std::string> lines;
  gencombatlog::DuelOutcome outcome;
};

GenDuel MakeDuel(uint64_t seed) {
  gencombatlog::GeneratedDuel g = gencombatlog::GenerateDuel(seed);
  GenDuel out;
  out.outcome = g.outcome;
  out.me = g.outcome.me.guid;
  out.lines = std::move(g.lines);
  protocol::Duel& d = out.duel;
  d.Start = combatlog::duelgen::kBaseUnixMs / 1000 + g.outcome.startMs / 1000;
  d.Finish = d.Start + (g.outcome.endMs + 999) / 1000;
  d.ID = fmt::format("{}:duel:{}", kOwner, d.Start);
  d.Winner = g.outcome.winner;
  d.Zone = "Durotar";
  d.Me.Class = g.outcome.me.cls;
  d.Me.Level = 60;
  d.Me.Race = "Troll";
  d.Them.GUID = g.outcome.them.guid;
  d.Them.Class = g.outcome.them.cls;
  d.Them.Level = 60;
  d.Them.Race = "Orc";
  return out;
}

// A line long after everything else, so the log reaches every window before it.
std::string Later(int64_t ms) {
  return combatlog::duelgen::stamp(ms) +
         "  SPELL_CAST_SUCCESS,Player-4701-0B000001,\"Vex-Hollowmere\",0x514,0x0,"
         "0000000000000000,nil,0x80000000,0x80000000,1459,\"Arcane Intellect\",0x40";
}

// The duel moved on by `seconds`, under the ID of its new start.
GenDuel Shifted(const GenDuel& g, int64_t seconds) {
  GenDuel d = g;
  d.duel.Start += seconds;
  d.duel.Finish += seconds;
  d.duel.ID = fmt::format("{}:duel:{}", kOwner, d.duel.Start);
  return d;
}

// The damage one side of a generated duel dealt, by the generator's own count.
int64_t Dealt(const gencombatlog::SideOutcome& side) {
  int64_t dealt = 0;
  for (const auto& [spell, dmg] : side.dealt) dealt += dmg;
  return dealt;
}

// Every field of a report as text, one a line, so that two reports compare whole and a
// difference shows where it lies.
std::string ReportText(const linkaddon::DuelReport& r) {
  std::string out = fmt::format("start {} nolog {} why {:?} partial {} mode {:?} length {}\n",
                                r.Start, r.NoLog, r.Why, r.Partial, r.Mode, r.Length);
  out += fmt::format("opener {:?}\n", r.Opener);
  auto side = [&](std::string_view name, const linkaddon::DuelReportSide& s) {
    out += fmt::format("{} damage {}\n", name, s.Damage);
    for (const linkaddon::HealthPoint& h : s.Health)
      out += fmt::format("{} health {} {}\n", name, h.T, h.Pct);
    for (const linkaddon::DuelCC& c : s.CC)
      out += fmt::format("{} cc {:?} {} {} {:?}\n", name, c.Spell, c.From, c.To, c.How);
    for (const linkaddon::DuelUse& u : s.Cooldowns)
      out += fmt::format("{} cooldown {:?} {}\n", name, u.Spell, u.T);
    if (s.Build)
      out += fmt::format("{} build {:?} {} {}\n", name, s.Build->Spec,
                         fmt::join(s.Build->Points, ","), fmt::join(s.Build->Talents, ","));
  };
  side("me", r.Me);
  side("them", r.Them);
  for (const linkaddon::DuelFinding& f : r.Findings)
    out += fmt::format("finding {:?} {} {:?} {:?}\n", f.Rule, f.Weight, f.Text, f.Tip);
  for (const linkaddon::DuelEvent& e : r.Events)
    out +=
        fmt::format("event {} {} {} {:?} {} {} {} {} {} {} {:?} {}\n", e.T, e.Mine, e.Pet, e.Kind,
                    e.SpellID, e.Amount, e.Crit, e.Health, e.Tick, e.End, e.Note, e.OtherID);
  return out;
}

// The same for a card, its findings and its report.
std::string CardText(const DuelCard& c) {
  std::string out = fmt::format(
      "card {:?} account {:?} character {:?} opponent {:?} result {:?} zone {:?} start {}\n", c.ID,
      c.Account, c.Character, c.Opponent, c.Result, c.Zone, c.Start.time_since_epoch().count());
  out += fmt::format("waiting {} nolog {} talents unread {} {}\n", c.Waiting, c.NoLog,
                     c.MyTalentsUnread, c.TheirTalentsUnread);
  out += fmt::format("mine {:?} {:?} {} theirs {:?} {:?}\n", c.MyClass, c.MySpec, c.MyLevel,
                     c.TheirClass, c.TheirSpec);
  for (const coach::Finding& f : c.Findings)
    out += fmt::format("finding {:?} {} {:?} {:?} evidence {:?} spells {:?}\n", f.Rule, f.Score,
                       f.Text, f.Tip, fmt::join(f.Evidence, "|"), fmt::join(f.spells, "|"));
  return out + ReportText(c.Report);
}

class CoachingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitTables(); }

  void SetUp() override {
    env_.Saved("ACC1", testkit::SavedText(testkit::DB({})), {{"Hollowmere", "Mira"}});
    testsupport::MakeDir(env_.Game().Path("Logs"));
  }

  std::unique_ptr<App> Open(Config c) {
    auto app = env_.OpenWith(std::move(c));
    auto accs = app->Accounts();
    EXPECT_TRUE(accs && accs->size() == 1);
    if (accs && !accs->empty()) accounts_ = *accs;
    return app;
  }
  std::unique_ptr<App> Open() { return Open(env_.Cfg()); }
  Account& Acc() { return *accounts_.at(0); }

  void WriteLog(const std::vector<std::string>& lines,
                std::string_view name = "WoWCombatLog-1.txt") {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    std::string path = testsupport::WriteFile(env_.Game().Path("Logs/" + std::string(name)), text);
    testsupport::SetModTime(path, env_.clock.Now());
  }

  // The account's step that queues its duels, with the engine lock held as the sync pass and the
  // page's Link hold it.
  void QueueDuels(App& app, const std::vector<protocol::Duel>& list,
                  const std::map<std::string, std::string>& guids,
                  const std::set<std::string>& own) {
    detail::engineLock l(coreOf(app).engineMu);
    coachOf(app).queueDuels(Acc(), list, guids, own);
  }
  void Queue(App& app, const std::vector<GenDuel>& duels) {
    std::vector<protocol::Duel> list;
    std::map<std::string, std::string> guids;
    for (const GenDuel& d : duels) {
      list.push_back(d.duel);
      guids[d.duel.ID] = d.me;
    }
    QueueDuels(app, list, guids, {std::string(kOwner)});
  }

  // The duels of a generated game folder (placed by the fixture's clock) with their combat log,
  // whose stamps are written at the zone offset given (minutes east of UTC): the log goes into
  // the fixture's Logs folder, under one name whatever the offset, and the duels are queued as a
  // pass reads them from the folder's saved file.
  void QueueFolderDuels(App& app, int utcOffsetMinutes, int64_t duels) {
    testsupport::TempDir tmp;
    gengamedir::Options opt;
    opt.out = tmp.Join("wine");
    opt.records = 5;
    opt.duelsWithLog = duels;
    opt.seed = 5;
    opt.now = env_.clock.Now();
    opt.utcOffsetMinutes = utcOffsetMinutes;
    auto w = gengamedir::Write(opt);
    ASSERT_TRUE(w) << w.error().Text();
    auto log = base::ReadFile(w->duelLog, 64 << 20);
    ASSERT_TRUE(log) << log.error().Text();
    std::string path = testsupport::WriteFile(env_.Game().Path("Logs/WoWCombatLog-1.txt"), *log);
    testsupport::SetModTime(path, env_.clock.Now());
    auto saved = detail::readSaved(w->accounts.at(0).savedFile);
    ASSERT_TRUE(saved) << saved.error().Text();
    ASSERT_EQ(saved->duels.size(), size_t(duels));
    ASSERT_TRUE(saved->duelGUIDs);
    QueueDuels(app, saved->duels, *saved->duelGUIDs, {w->accounts.at(0).characters.at(0)});
  }

  // One pass's coaching step, with the engine lock held as the pass holds it.
  void CoachOnce(App& app) {
    detail::engineLock l(coreOf(app).engineMu);
    coachOf(app).coachDuels(env_.ctx, accounts_);
  }
  // The coach's minute index (null: none made yet).
  std::shared_ptr<detail::logIndex> Index(App& app) {
    detail::coachLock l(coachOf(app).mu);
    return coachOf(app).index;
  }
  // One pass's coaching, and once more after the build it started (waited for with no lock held).
  void Coach(App& app) {
    CoachOnce(app);
    if (auto index = Index(app)) index->waitBuild();
    CoachOnce(app);
  }

  std::vector<DuelCard> Cards(App& app) {
    detail::appCore& core = coreOf(app);
    base::MutexLock l(core.statusMu);
    return core.status.Duels;
  }
  std::optional<linkaddon::DuelReport> Report(App& app, const std::string& id) {
    auto m = coachOf(app).duelReportsOf(Acc());
    if (!m || !m->contains(id)) return std::nullopt;
    return m->at(id);
  }

  void SetClock(base::WallTime t) { env_.clock.SetWall(t); }

  // The account's mark and a catch-up of time t, so its coached reports go into Catchup.lua.
  void GiveCatchup(App& app, int64_t t = 0) {
    detail::engineLock l(coreOf(app).engineMu);
    Account::Impl& a = Acc().impl();
    a.mark = "MarkOne2345";
    a.catchup = linkaddon::Catchup{};
    a.catchup->T = t;
  }

  // The clock `after` past the duel's end, and the duel's whole log written by then with a line
  // 30 s after the duel, so the log reaches past its window.
  void LogDuelAt(const GenDuel& g, std::chrono::nanoseconds after) {
    SetClock(base::FromUnixSeconds(g.duel.Finish) + after);
    std::vector<std::string> lines = g.lines;
    lines.push_back(Later(g.outcome.endMs + 30000));
    WriteLog(lines);
  }

  SyncEnv env_;
  std::vector<AccountPtr> accounts_;
};

TEST(DuelCoaching, OpponentLabels) {
  struct Case {
    protocol::DuelSide side;
    std::string want;
  };
  std::vector<Case> cases;
  protocol::DuelSide named;
  named.Name = "Grub Stonemaul";
  named.Level = 60;
  cases.push_back({named, "Grub Stonemaul"});
  protocol::DuelSide full;
  full.Level = 60;
  full.Race = "NightElf";
  full.Class = "WARRIOR";
  cases.push_back({full, "level 60 Night Elf Warrior"});
  protocol::DuelSide forsaken;
  forsaken.Race = "Scourge";
  forsaken.Class = "WARLOCK";
  cases.push_back({forsaken, "Forsaken Warlock"});
  protocol::DuelSide raceOnly;
  raceOnly.Race = "Tauren";
  cases.push_back({raceOnly, "Tauren"});
  cases.push_back({protocol::DuelSide{}, "an unknown player"});
  for (const Case& c : cases) EXPECT_EQ(detail::opponentLabel(c.side), c.want);
}

TEST(DuelCoaching, ResultsAndPreviousDuelEnds) {
  EXPECT_EQ(detail::duelResult("me"), "won");
  EXPECT_EQ(detail::duelResult("them"), "lost");
  EXPECT_EQ(detail::duelResult(""), "");
  EXPECT_EQ(detail::duelResult("none"), "");

  auto duel = [](std::string owner, int64_t start, int64_t finish) {
    protocol::Duel d;
    d.ID = fmt::format("{}:duel:{}", owner, start);
    d.Start = start;
    d.Finish = finish;
    return d;
  };
  std::vector<protocol::Duel> list{duel("A R", 100, 150), duel("A R", 200, 260),
                                   duel("B R", 190, 195), duel("A R", 300, 0)};
  EXPECT_EQ(detail::previousDuelEnd(list, list[0]), base::WallTime{});
  EXPECT_EQ(detail::previousDuelEnd(list, list[1]), base::FromUnixSeconds(152));
  EXPECT_EQ(detail::previousDuelEnd(list, list[2]), base::WallTime{});  // another character's
  EXPECT_EQ(detail::previousDuelEnd(list, list[3]), base::FromUnixSeconds(262));
}

TEST(DuelCoaching, ReportsKeepTheFiftyNewest) {
  linkaddon::DuelReportMap m;
  for (int i = 0; i < 50; ++i) m[fmt::format("X R:duel:{}", 1000 + i)].Start = 1000 + i;
  m["A R:duel:1000"].Start = 1000;  // the same oldest start, the smaller ID
  detail::pruneDuelReports(m);
  EXPECT_EQ(m.size(), 50u);
  EXPECT_FALSE(m.contains("A R:duel:1000"));
  EXPECT_TRUE(m.contains("X R:duel:1000"));
  m["Y R:duel:5000"].Start = 5000;
  detail::pruneDuelReports(m);
  EXPECT_EQ(m.size(), 50u);
  EXPECT_FALSE(m.contains("X R:duel:1000"));
}

TEST_F(CoachingTest, CardsKeepTheTenNewestAndReplaceTheirOwnID) {
  auto app = Open();
  detail::coachLock l(coachOf(*app).mu);
  for (int i = 0; i < 11; ++i) {
    DuelCard c;
    c.ID = fmt::format("A R:duel:{}", 1000 + i);
    c.Start = base::FromUnixSeconds(1000 + i);
    c.Waiting = true;
    coachOf(*app).setDuelCard(c);
  }
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 10u);
  EXPECT_EQ(cards.front().ID, "A R:duel:1010");
  EXPECT_EQ(cards.back().ID, "A R:duel:1001");  // the oldest went
  DuelCard old;
  old.ID = "A R:duel:10";
  old.Start = base::FromUnixSeconds(10);
  coachOf(*app).setDuelCard(old);  // older than all ten shown: never shown
  EXPECT_EQ(Cards(*app).back().ID, "A R:duel:1001");
  DuelCard coached;
  coached.ID = "A R:duel:1005";
  coached.Start = base::FromUnixSeconds(1005);
  coachOf(*app).setDuelCard(coached);
  cards = Cards(*app);
  ASSERT_EQ(cards.size(), 10u);
  int same = 0;
  for (const DuelCard& c : cards)
    if (c.ID == "A R:duel:1005") {
      ++same;
      EXPECT_FALSE(c.Waiting);
    }
  EXPECT_EQ(same, 1);
}

TEST_F(CoachingTest, QueuesOnlyFinishedOwnDuelsOfTheLast48Hours) {
  auto app = Open();
  const int64_t now = base::UnixSeconds(env_.clock.Now());
  auto duel = [&](std::string owner, int64_t finishAgo) {
    protocol::Duel d;
    d.Start = now - finishAgo - 60;
    d.Finish = finishAgo < 0 ? 0 : now - finishAgo;
    d.ID = fmt::format("{}:duel:{}", owner, d.Start);
    d.Them.Race = "Scourge";
    d.Them.Class = "WARLOCK";
    d.Winner = "them";
    d.Zone = "Durotar";
    return d;
  };
  // The clock is on a whole second: a duel that ended exactly 48 hours ago is still queued.
  SetClock(base::FromUnixSeconds(now));
  protocol::Duel edge = duel("Mira Hollowmere", 48 * 3600);
  protocol::Duel ok = duel("Mira Hollowmere", 10);
  protocol::Duel unfinished = duel("Mira Hollowmere", -1);
  protocol::Duel stranger = duel("Somebody Else", 10);
  protocol::Duel noGUID = duel("Mira Hollowmere", 20);
  std::vector<protocol::Duel> list{edge, ok, unfinished, stranger, noGUID};
  std::map<std::string, std::string> guids{{edge.ID, "Player-1-A"},
                                           {ok.ID, "Player-1-A"},
                                           {unfinished.ID, "Player-1-A"},
                                           {stranger.ID, "Player-1-A"},
                                           {noGUID.ID, ""}};
  QueueDuels(*app, list, guids, {"Mira Hollowmere"});
  {
    detail::coachLock l(coachOf(*app).mu);
    const auto& waiting = coachOf(*app).waiting;
    EXPECT_EQ(waiting.size(), 2u);
    EXPECT_TRUE(waiting.contains(edge.ID));
    EXPECT_TRUE(waiting.contains(ok.ID));
  }
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 2u);
  const DuelCard& c = cards.front();  // newest first
  EXPECT_EQ(c.ID, ok.ID);
  EXPECT_EQ(c.Account, "ACC1");
  EXPECT_EQ(c.Character, "Mira Hollowmere");
  EXPECT_EQ(c.Opponent, "Forsaken Warlock");
  EXPECT_EQ(c.Result, "lost");
  EXPECT_EQ(c.Zone, "Durotar");
  EXPECT_EQ(c.Start, base::FromUnixSeconds(ok.Start));
  EXPECT_TRUE(c.Waiting);
  EXPECT_FALSE(c.NoLog);
  EXPECT_TRUE(c.Findings.empty());

  // A nanosecond later the edge duel would no longer be queued.
  auto app2 = Open();
  SetClock(base::FromUnixSeconds(now) + 1ns);
  QueueDuels(*app2, list, guids, {"Mira Hollowmere"});
  detail::coachLock l(coachOf(*app2).mu);
  EXPECT_FALSE(coachOf(*app2).waiting.contains(edge.ID));
  EXPECT_TRUE(coachOf(*app2).waiting.contains(ok.ID));
}

TEST_F(CoachingTest, CoachesAGeneratedDuelOnceTheIndexIsBuilt) {
  GenDuel g = MakeDuel(7);
  LogDuelAt(g, 5min);
  auto app = Open();
  Queue(*app, {g});
  CoachOnce(*app);  // the first pass only starts the build
  ASSERT_EQ(Cards(*app).size(), 1u);
  EXPECT_TRUE(Cards(*app)[0].Waiting);
  Index(*app)->waitBuild();
  CoachOnce(*app);

  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 1u);
  const DuelCard& c = cards[0];
  EXPECT_FALSE(c.Waiting);
  EXPECT_FALSE(c.NoLog);
  EXPECT_EQ(c.Account, "ACC1");
  EXPECT_EQ(c.MyClass, g.outcome.me.cls);
  EXPECT_EQ(c.TheirClass, g.outcome.them.cls);
  EXPECT_EQ(c.MyLevel, 60);
  EXPECT_FALSE(c.Findings.empty());
  EXPECT_FALSE(c.Report.NoLog);
  EXPECT_FALSE(c.Report.Partial);
  EXPECT_EQ(c.Report.Start, g.duel.Start);
  EXPECT_EQ(c.Report.Findings.size(), c.Findings.size());
  EXPECT_EQ(c.Report.Findings[0].Rule, c.Findings[0].Rule);
  EXPECT_EQ(c.Report.Me.Damage, Dealt(g.outcome.me));
  EXPECT_FALSE(c.Report.Events.empty());
  EXPECT_TRUE(env_.sink->Has({"duel analysed"}));

  auto report = Report(*app, g.duel.ID);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Findings.size(), c.Findings.size());
  detail::coachLock l(coachOf(*app).mu);
  EXPECT_TRUE(coachOf(*app).waiting.empty());
  EXPECT_TRUE(coachOf(*app).done.contains(g.duel.ID));
}

// The game writes a stamp's zone offset with no sign east of UTC ("07:53:11.4072" is UTC+2): the
// duels of a saved file matched to a log written at +2 are coached exactly as those of the same
// log written at -4, card for card and report for report.
TEST_F(CoachingTest, ALogWrittenEastOfUTCIsCoachedAsOneWrittenWestOfIt) {
  std::map<int, std::string> coached;
  for (int offset : {-240, 120}) {
    SCOPED_TRACE(fmt::format("stamps at {} minutes from UTC", offset));
    auto app = Open();
    ASSERT_NO_FATAL_FAILURE(QueueFolderDuels(*app, offset, 2));
    Coach(*app);
    auto cards = Cards(*app);
    ASSERT_EQ(cards.size(), 2u);
    std::string& text = coached[offset];
    for (const DuelCard& c : cards) {
      EXPECT_FALSE(c.Waiting);
      EXPECT_FALSE(c.NoLog) << c.Report.Why;
      EXPECT_FALSE(c.Report.Partial);
      EXPECT_FALSE(c.Findings.empty());
      EXPECT_GT(c.Report.Me.Damage, 0);
      EXPECT_FALSE(c.Report.Events.empty());
      auto report = Report(*app, c.ID);
      ASSERT_TRUE(report) << c.ID;
      EXPECT_EQ(ReportText(*report), ReportText(c.Report));
      text += CardText(c);
    }
  }
  EXPECT_EQ(coached[120], coached[-240]);
}

// The player removes the Logs folder while the app runs, and the game makes it again with the
// duel's log: the next passes index the new folder and coach the duel.
TEST_F(CoachingTest, ALogsFolderMadeAnewIsIndexedAfresh) {
  GenDuel g = MakeDuel(7);
  const std::string logs = env_.Game().Path("Logs");
  testsupport::MakeDir(logs);
  SetClock(base::FromUnixSeconds(g.duel.Finish) + 5min);
  auto app = Open();
  Queue(*app, {g});
  Coach(*app);
  ASSERT_EQ(Cards(*app).size(), 1u);
  EXPECT_TRUE(Cards(*app)[0].Waiting);
  ASSERT_EQ(::rename(logs.c_str(), (logs + ".removed").c_str()), 0);
  LogDuelAt(g, 5min);
  Coach(*app);
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_FALSE(cards[0].Waiting);
  EXPECT_FALSE(cards[0].NoLog) << cards[0].Report.Why;
  EXPECT_FALSE(cards[0].Findings.empty());
}

TEST_F(CoachingTest, WaitsForALogThenCoachesWithoutOne) {
  GenDuel g = MakeDuel(3);
  const base::WallTime finish = base::FromUnixSeconds(g.duel.Finish);
  SetClock(finish + 29min);
  auto app = Open();
  Queue(*app, {g});
  Coach(*app);
  ASSERT_EQ(Cards(*app).size(), 1u);
  EXPECT_TRUE(Cards(*app)[0].Waiting);  // 29 minutes after its end it still waits
  SetClock(finish + 30min);
  CoachOnce(*app);
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_FALSE(cards[0].Waiting);
  EXPECT_TRUE(cards[0].NoLog);
  EXPECT_TRUE(cards[0].Findings.empty());
  EXPECT_TRUE(cards[0].Report.NoLog);
  EXPECT_EQ(cards[0].Report.Why, detail::kWhyNoLog);
  EXPECT_EQ(cards[0].Report.Start, g.duel.Start);
  EXPECT_FALSE(cards[0].Report.Partial);
  EXPECT_TRUE(env_.sink->Has({"duel not analysed"}));
  ASSERT_TRUE(Report(*app, g.duel.ID));
  EXPECT_EQ(Report(*app, g.duel.ID)->Why, detail::kWhyNoLog);
}

TEST_F(CoachingTest, LinesWithoutABlowGiveTheNoBlowCard) {
  GenDuel g = MakeDuel(4);
  // Only the buffs before the duel name the two: lines, but no fight.
  std::vector<std::string> lines;
  for (const std::string& l : g.lines)
    if (l.find("Arcane Intellect") != std::string::npos) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  lines.push_back(Later(g.outcome.endMs + 30000));
  SetClock(base::FromUnixSeconds(g.duel.Finish) + 1min);
  WriteLog(lines);
  auto app = Open();
  Queue(*app, {g});
  Coach(*app);
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].NoLog);
  EXPECT_EQ(cards[0].Report.Why, detail::kWhyNoBlow);
}

TEST_F(CoachingTest, LogEndingInsideTheWindowGivesAPartialReportAfterTheWait) {
  GenDuel g = MakeDuel(5);
  // The log stops halfway through the duel.
  std::vector<std::string> lines;
  for (const std::string& l : g.lines) {
    auto t = combatlog::LineTime(l);
    ASSERT_TRUE(t);
    if (*t <= combatlog::duelgen::at(g.outcome.endMs / 2)) lines.push_back(l);
  }
  const base::WallTime finish = base::FromUnixSeconds(g.duel.Finish);
  SetClock(finish + 1min);
  WriteLog(lines);
  auto app = Open();
  Queue(*app, {g});
  Coach(*app);
  EXPECT_TRUE(Cards(*app)[0].Waiting);
  SetClock(finish + 31min);
  CoachOnce(*app);
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_FALSE(cards[0].NoLog);
  EXPECT_TRUE(cards[0].Report.Partial);
}

TEST_F(CoachingTest, MissingOpponentGUIDIsTakenFromTheFightModel) {
  GenDuel g = MakeDuel(9);
  LogDuelAt(g, 1min);
  g.duel.Them.GUID.clear();
  auto app = Open();
  Queue(*app, {g});
  Coach(*app);
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 1u);
  ASSERT_FALSE(cards[0].NoLog);
  // The second cut with the chosen GUID brings in the opponent's own lines: its damage counts.
  EXPECT_EQ(cards[0].Report.Them.Damage, Dealt(g.outcome.them));
}

TEST_F(CoachingTest, TournamentSettingAndUnreadTalents) {
  GenDuel g = MakeDuel(11);
  LogDuelAt(g, 1min);
  g.duel.Me.Loadout = "notATalentString";
  int asked = 0;
  Config cfg = env_.Cfg();
  cfg.TournamentRules = [&] {
    ++asked;
    return true;
  };
  auto app = Open(std::move(cfg));
  Queue(*app, {g});
  Coach(*app);
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(asked, 1);  // once per coached duel
  EXPECT_EQ(cards[0].Report.Mode, "tournament");
  EXPECT_TRUE(cards[0].MyTalentsUnread);
  EXPECT_FALSE(cards[0].TheirTalentsUnread);  // no loadout recorded
  EXPECT_FALSE(cards[0].Report.Me.Build);
}

TEST_F(CoachingTest, ForgetsTheReportsOfDuelsTheFileNoLongerLists) {
  GenDuel a = MakeDuel(3);
  SetClock(base::FromUnixSeconds(a.duel.Finish) + 31min);
  GenDuel b = Shifted(a, 1);
  auto app = Open();
  Queue(*app, {a, b});
  Coach(*app);  // no log: both coached without one
  ASSERT_TRUE(Report(*app, a.duel.ID));
  ASSERT_TRUE(Report(*app, b.duel.ID));
  QueueDuels(*app, {}, {}, {std::string(kOwner)});  // an empty list forgets nothing
  EXPECT_TRUE(Report(*app, a.duel.ID));
  Queue(*app, {b});
  EXPECT_FALSE(Report(*app, a.duel.ID));
  EXPECT_TRUE(Report(*app, b.duel.ID));
  Queue(*app, {a, b});  // forgotten: queued again; b stays done
  detail::coachLock l(coachOf(*app).mu);
  EXPECT_TRUE(coachOf(*app).waiting.contains(a.duel.ID));
  EXPECT_FALSE(coachOf(*app).waiting.contains(b.duel.ID));
  // Forgetting doesn't remove a card.
  detail::appCore& core = coreOf(*app);
  base::MutexLock s(core.statusMu);
  EXPECT_EQ(core.status.Duels.size(), 2u);
}

TEST_F(CoachingTest, CoachedDuelReachesCatchupLuaThatLuaLoads) {
  OSTREL_REQUIRE_LUA51();
  GenDuel g = MakeDuel(7);
  LogDuelAt(g, 1min);
  auto app = Open();
  GiveCatchup(*app, 1);
  Queue(*app, {g});
  Coach(*app);
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 1u);
  ASSERT_FALSE(cards[0].Findings.empty());
  {
    detail::engineLock l(coreOf(*app).engineMu);
    EXPECT_EQ(Acc().impl().catchup->DuelReports, coachOf(*app).duelReportsOf(Acc()));
  }

  std::string file = env_.Game().Path("Interface/AddOns/!!OstrelLink/Catchup.lua");
  ASSERT_TRUE(testsupport::Exists(file));
  auto run = testsupport::RunLua51Chunk(R"lua(
    dofile(arg[1])
    local r = OstrelAppCatchup[arg[2]].duelReports[arg[3]]
    io.write(r.findings[1].rule, "\n", r.findings[1].text, "\n", tostring(r.me.dmg), "\n")
  )lua",
                                        {file, "MarkOne2345", g.duel.ID});
  ASSERT_EQ(run.status, 0) << run.output;
  std::string text = cards[0].Findings[0].Text.substr(0, 300);
  EXPECT_EQ(run.output, cards[0].Findings[0].Rule + "\n" + text + "\n" +
                            std::to_string(Dealt(g.outcome.me)) + "\n");
}

TEST_F(CoachingTest, OnePassRunWaitsForTheFirstBuild) {
  GenDuel g = MakeDuel(7);
  LogDuelAt(g, 1min);
  Config cfg = env_.Cfg();
  cfg.OnePass = true;
  auto app = Open(std::move(cfg));
  Queue(*app, {g});
  CoachOnce(*app);
  auto cards = Cards(*app);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_FALSE(cards[0].Waiting);
  EXPECT_FALSE(cards[0].NoLog);
}

TEST_F(CoachingTest, NoGameFolderLeavesDuelsWaiting) {
  GenDuel g = MakeDuel(3);
  SetClock(base::FromUnixSeconds(g.duel.Finish) + 1h);
  auto app = Open();
  Queue(*app, {g});
  coreOf(*app).cfg.GameDir.clear();
  CoachOnce(*app);
  detail::coachLock l(coachOf(*app).mu);
  EXPECT_FALSE(coachOf(*app).index);
  EXPECT_TRUE(coachOf(*app).waiting.contains(g.duel.ID));
}

// The page's Link action queues an account's duels on a page task while the main loop coaches:
// both at once, many times, under the sanitizer build.
TEST_F(CoachingTest, QueueingAndCoachingAtOnce) {
  GenDuel g = MakeDuel(7);
  LogDuelAt(g, 31min);
  auto app = Open();
  GiveCatchup(*app);
  // Duels without a log (coached as no-log cards at once) around the generated one.
  std::vector<GenDuel> many{g};
  for (int i = 1; i < 80; ++i) many.push_back(Shifted(g, i * 400));
  SetClock(base::FromUnixSeconds(many.back().duel.Finish) + 31min);
  CoachOnce(*app);
  Index(*app)->waitBuild();

  std::atomic<bool> stop{false};
  std::thread page([&] {
    for (int round = 0; !stop.load(); ++round) {
      // Lists that drop and bring back duels, so reports are forgotten and duels requeued.
      std::vector<GenDuel> part;
      for (size_t i = 0; i < many.size(); ++i)
        if ((i + size_t(round)) % 3 != 0) part.push_back(many[i]);
      Queue(*app, part);
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      auto cards = Cards(*app);
      EXPECT_LE(cards.size(), detail::kMaxDuelCards);
      auto m = coachOf(*app).duelReportsOf(Acc());
      if (m) {
        EXPECT_LE(m->size(), detail::kMaxDuelReports);
      }
    }
  });
  Queue(*app, many);
  for (int i = 0; i < 100; ++i) {
    CoachOnce(*app);
    Index(*app)->waitBuild();  // the pass after a build coaches again
  }
  stop = true;
  page.join();
  reader.join();

  auto m = coachOf(*app).duelReportsOf(Acc());
  ASSERT_TRUE(m);
  EXPECT_LE(m->size(), detail::kMaxDuelReports);
  EXPECT_EQ(Cards(*app).size(), detail::kMaxDuelCards);
  detail::engineLock l(coreOf(*app).engineMu);
  EXPECT_EQ(Acc().impl().catchup->DuelReports, m);
}

}  // namespace
}  // namespace ostrel::desktop

namespace ostrel::desktop {
namespace {

// A generated game folder whose first character fought duels that its combat log holds: one
// pass of a one-pass run uploads, catches up and coaches them, and Catchup.lua carries each
// duel's report with its findings, as lua5.1 reads it.
TEST(DuelPipeline, OnePassOverAGeneratedGameFolderWritesTheReports) {
  OSTREL_REQUIRE_LUA51();
  InitTables();
  SyncEnv env;
  testsupport::TempDir tmp;
  gengamedir::Options opt;
  opt.out = tmp.Join("wine");
  opt.accounts = 1;
  opt.records = 20;
  opt.duelsWithLog = 3;
  opt.seed = 5;
  opt.now = env.clock.Now();
  auto w = gengamedir::Write(opt);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_EQ(w->duelIDs.size(), 3u);
  Config cfg = env.Cfg();
  cfg.GameDir = w->gameDir;
  cfg.OnePass = true;
  auto app = env.OpenWith(std::move(cfg));
  SyncResult res = app->SyncOnce(env.ctx);
  EXPECT_FALSE(res.Err()) << res.Err()->Text();
  EXPECT_TRUE(env.sink->Has({"duel analysed"})) << env.sink->Text();

  std::string file = base::JoinPath(w->gameDir, "Interface/AddOns/!!OstrelLink/Catchup.lua");
  auto run = testsupport::RunLua51Chunk(R"lua(
    dofile(arg[1])
    local ids = {}
    for id, r in pairs(OstrelAppCatchup["GenMark0001"].duelReports) do
      assert(r.findings[1].text ~= "", id)
      -- gen-gamedir gives both sides a build of their class
      for _, side in ipairs({r.me, r.them}) do
        assert(side.build and side.build.spec ~= "" and #side.build.points == 3, id)
        assert(#side.build.talents > 0, id)
      end
      ids[#ids + 1] = id
    end
    table.sort(ids)
    io.write(table.concat(ids, "\n"), "\n")
  )lua",
                                        {file});
  ASSERT_EQ(run.status, 0) << run.output;
  std::string want;
  for (const std::string& id : w->duelIDs) want += id + "\n";
  EXPECT_EQ(run.output, want);
}

}  // namespace
}  // namespace ostrel::desktop
