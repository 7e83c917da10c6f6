// The program as a process reading the game's logs against the devserver: a combat log longer
// than one read taken whole by -once, its tally rows sent once across starts and by two runs at
// once, those of a character learnt later sent once it is learnt, logs that are FIFOs never
// holding up a -once run, logs written east of UTC sending what the same logs send west of it,
// and the tally's rows sent once through an outage, a renamed log and a damaged mark.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/file.h"
#include "internal/combatlog/lines.h"
#include "internal/combatlog/parser.h"
#include "internal/protocol/api.h"
#include "internal/protocol/codec.h"
#include "internal/state/state.h"
#include "internal/testsupport/testsupport.h"
#include "tools/gen-combatlog/generate.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
using namespace proctest;
using testsupport::Eventually;

const char kLogName[] = "WoWCombatLog-121526_100000.txt";

std::string combatLogPath(const World& w) { return w.game() + "/Logs/" + kLogName; }

// What the program's parser makes of a log's lines: the deaths it reports, and its tally rows:
// those of the minutes closed on the way (what goes up while the log is the newest one) and those
// of the minutes still open at its end (they go once a newer log replaces it), with the damage
// and healing of each (what the server adds up when each row goes up once), and the damage and
// healing of the closed minutes' rows of each logging character.
struct Tally {
  int64_t damage = 0, healing = 0;
};
struct LogFigures {
  size_t deaths = 0, rows = 0, lastRows = 0;
  int64_t sum = 0, lastSum = 0;
  std::map<std::string, Tally> byMe;
};
LogFigures figures(std::string_view text) {
  combatlog::Parser p;
  LogFigures f;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    f.deaths += p.Feed(text.substr(pos, nl - pos)).size();
    pos = nl + 1;
    for (const combatlog::TallyRow& r : p.TakeTally()) {
      ++f.rows;
      f.sum += r.Damage + r.Healing;
      f.byMe[r.Me].damage += r.Damage;
      f.byMe[r.Me].healing += r.Healing;
    }
  }
  for (const combatlog::TallyRow& r : p.FlushTally()) {
    ++f.lastRows;
    f.lastSum += r.Damage + r.Healing;
  }
  return f;
}

// The game's next session starts a newer log (its first lines, no fight in them), and the log
// at path was last written an hour ago: the program counts that log replaced.
void startNewerLog(const World& w, const std::string& path, std::string_view text) {
  size_t head = 0;
  for (int i = 0; i < 3; ++i) head = text.find('\n', head) + 1;
  testsupport::WriteFile(w.game() + "/Logs/WoWCombatLog-121626_100000.txt", text.substr(0, head));
  ASSERT_EQ(figures(text.substr(0, head)).deaths, 0u);
  testsupport::SetModTime(path, base::SystemClock().Now() - std::chrono::hours(1));
}

int64_t serverSum(devserver::Server& s) {
  devserver::Stats c = s.Counts();
  return c.tally_damage + c.tally_healing;
}

// The damage and the healing of every tally row the server took.
Tally serverTally(devserver::Server& s) {
  devserver::Stats c = s.Counts();
  return {c.tally_damage, c.tally_healing};
}

void append(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

// The first account's tally mark of the log, as its state file holds it now.
state::TallyMark tallyMark(const World& w) {
  state::Loaded st = state::Load(w.data() + "/accounts/ACCOUNT1/state.json");
  if (!st.state) return {};
  auto m = st.state->CombatTally.find(kLogName);
  return m == st.state->CombatTally.end() ? state::TallyMark{} : m->second;
}

gengamedir::Options withCombatLog(int64_t bytes) {
  gengamedir::Options o;
  o.accounts = 1;
  o.records = 5;
  o.combatlog = bytes;
  return o;
}

// A log longer than one read (32 MiB): the first -once run uploads every death in it, and a
// second run finds nothing left to send.
TEST(ProgramCombatLog, OnceTakesALogLongerThanOneReadWhole) {
  World w(withCombatLog((32 << 20) + (1 << 20)));
  auto text = base::ReadFile(combatLogPath(w), 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_GT(text->size(), size_t(32) << 20);
  const LogFigures want = figures(*text);
  ASSERT_GT(want.deaths, 100u);

  Ran one = run(w.flags({"-once"}));
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(CombatRecords(w.server()), want.deaths);
  Ran two = run(w.flags({"-once"}));
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(passOf(two.out).sent, 0) << two.out;
  EXPECT_EQ(CombatRecords(w.server()), want.deaths);
}

// The tally rows of a log go up once whatever the starts: -once twice over the first half of the
// log, then a tray run while the rest is written, stopped by a signal, then -once again, and
// once more after the game starts a newer log, which closes the minutes open at the old one's
// end.
TEST(ProgramCombatLog, TallyRowsAreSentOnceAcrossStarts) {
  World w(withCombatLog(3 << 20));
  const std::string path = combatLogPath(w);
  auto text = base::ReadFile(path, 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  const size_t cut = text->find('\n', text->size() / 2) + 1;
  const LogFigures first = figures(std::string_view(*text).substr(0, cut));
  const LogFigures whole = figures(*text);
  ASSERT_GT(first.rows, 100u);
  ASSERT_GT(whole.rows, first.rows + first.lastRows + 100);
  ASSERT_GT(whole.lastRows, 0u);
  testsupport::WriteFile(path, text->substr(0, cut));
  FakeOpener opener(w.join("fakebin"));
  const std::vector<std::string> env = Headless(w, opener);

  for (int start = 0; start < 2; ++start) {
    Ran once = run(w.flags({"-once"}), env);
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(w.server().Counts().tally_rows, first.rows) << "start " << start;
  }

  testsupport::WriteFile(path, *text);
  Proc tray(w.flags(), env);
  EXPECT_TRUE(Eventually([&] { return w.server().Counts().tally_rows >= whole.rows; }, 120s))
      << w.server().Counts().tally_rows << " of " << whole.rows << "\n"
      << base::ReadFile(w.data() + "/app.log", 16 << 20).value_or("");
  tray.kill(SIGTERM);
  EXPECT_EQ(tray.wait(), 0) << tray.err();
  // The minutes still open at the stop stay open: the game may write on into them.
  EXPECT_EQ(w.server().Counts().tally_rows, whole.rows)
      << base::ReadFile(w.data() + "/app.log", 16 << 20).value_or("");

  Ran again = run(w.flags({"-once"}), env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(w.server().Counts().tally_rows, whole.rows) << again.err;

  startNewerLog(w, path, *text);
  for (int start = 0; start < 2; ++start) {
    Ran last = run(w.flags({"-once"}), env);
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(w.server().Counts().tally_rows, whole.rows + whole.lastRows) << last.err;
  }

  state::Loaded st = state::Load(w.data() + "/accounts/ACCOUNT1/state.json");
  ASSERT_TRUE(st.state && !st.err);
  auto mark = st.state->CombatTally.find(kLogName);
  ASSERT_NE(mark, st.state->CombatTally.end());
  EXPECT_EQ(mark->second.Offset, int64_t(text->size()));
  EXPECT_TRUE(mark->second.Flushed);
}

// Two -once runs at once over one log: its tally rows still go up once, whichever run sends
// them (the server adds up every row it is sent).
TEST(ProgramCombatLog, TwoRunsAtOnceSendTheTallyOnce) {
  World w(withCombatLog(3 << 20));
  auto text = base::ReadFile(combatLogPath(w), 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  const LogFigures want = figures(*text);
  ASSERT_GT(want.rows, 100u);
  FakeOpener opener(w.join("fakebin"));
  const std::vector<std::string> env = Headless(w, opener);
  for (int round = 0; round < 2; ++round) {
    Proc one(w.flags({"-once"}), env), two(w.flags({"-once"}), env);
    EXPECT_EQ(one.wait(), 0) << one.err();
    EXPECT_EQ(two.wait(), 0) << two.err();
    EXPECT_EQ(w.server().Counts().tally_rows, want.rows) << "round " << round;
  }
}

// A FIFO in the place of General.log or of the newest combat log: -once reads nothing from it
// and ends; General.log's is named in a warning, a combat log's is no log of the player's and is
// passed over.
TEST(ProgramCombatLog, AFifoInPlaceOfALogNeverHoldsUpOnce) {
  for (const char* name : {"General.log", kLogName}) {
    SCOPED_TRACE(name);
    World w(withCombatLog(0));
    ASSERT_TRUE(base::MakeDirs(w.game() + "/Logs", 0700));
    const std::string fifo = w.game() + "/Logs/" + name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Proc once(w.flags({"-once"}));
    if (!once.exited(60s)) {
      once.kill(SIGKILL);
      once.wait();
      FAIL() << "-once still runs after 60 s";
    }
    EXPECT_EQ(once.wait(), 0) << once.err();
    EXPECT_EQ(hasLine(once.err(), "not a regular file; not read"),
              std::string_view(name) == "General.log")
        << once.err();
    EXPECT_EQ(passOf(once.out()).sent, 5) << once.out();
  }
}

// A tray follows a log written in three steps, and a -once run goes between, after the second:
// the server adds up each minute once, whichever of them sends it.
TEST(ProgramCombatLog, AOnceRunBesideTheTrayCountsEachMinuteOnce) {
  World w(withCombatLog(3 << 20));
  const std::string path = combatLogPath(w);
  auto text = base::ReadFile(path, 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  const std::string_view all(*text);
  const size_t third = all.find('\n', all.size() / 3) + 1;
  const size_t twoThirds = all.find('\n', 2 * all.size() / 3) + 1;
  const LogFigures want = figures(all);
  testsupport::WriteFile(path, all.substr(0, third));
  FakeOpener opener(w.join("fakebin"));
  const std::vector<std::string> env = Headless(w, opener);

  Proc tray(w.flags(), env);
  const size_t firstRows = figures(all.substr(0, third)).rows;
  EXPECT_TRUE(Eventually([&] { return w.server().Counts().tally_rows >= firstRows; }, 120s));
  append(path, all.substr(third, twoThirds - third));
  Ran once = run(w.flags({"-once"}), env);
  ASSERT_EQ(once.status, 0) << once.err;
  append(path, all.substr(twoThirds));
  EXPECT_TRUE(Eventually([&] { return w.server().Counts().tally_rows >= want.rows; }, 120s));
  tray.kill(SIGTERM);
  EXPECT_EQ(tray.wait(), 0) << tray.err();
  EXPECT_EQ(serverSum(w.server()), want.sum)
      << base::ReadFile(w.data() + "/app.log", 16 << 20).value_or("");
}

// Two -once runs at once while the game writes on: each minute is added up once, whichever run
// sends it.
TEST(ProgramCombatLog, TwoOnceRunsOnAGrowingLogCountEachMinuteOnce) {
  World w(withCombatLog(3 << 20));
  const std::string path = combatLogPath(w);
  auto text = base::ReadFile(path, 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  const std::string_view all(*text);
  const LogFigures want = figures(all);
  // The first tally request is slow on the server, so that the second run reads the log while
  // the first one's rows are still out.
  ASSERT_TRUE(w.server().AddFault({.path = "/v1/combat-tally", .delay = 2000ms}));
  FakeOpener opener(w.join("fakebin"));
  const std::vector<std::string> env = Headless(w, opener);
  size_t written = all.find('\n', all.size() / 4) + 1;
  testsupport::WriteFile(path, all.substr(0, written));
  {
    // The first run reads a quarter and sends its tally; the game writes on, and the second run
    // starts while the first one's request is out.
    Proc one(w.flags({"-once"}), env);
    EXPECT_TRUE(Eventually([&] { return w.server().Requests("/v1/combat-tally") >= 1; }, 120s));
    size_t to = all.find('\n', all.size() / 2) + 1;
    append(path, all.substr(written, to - written));
    written = to;
    Proc two(w.flags({"-once"}), env);
    append(path, all.substr(written));
    written = all.size();
    EXPECT_EQ(one.wait(), 0) << one.err();
    EXPECT_EQ(two.wait(), 0) << two.err();
  }
  Ran last = run(w.flags({"-once"}), env);
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(serverSum(w.server()), want.sum);
}

// Killed while the tally of a long log goes up, its second request slowed on the server (which
// takes it all the same): the next run sends neither that request's rows nor the first's again.
TEST(ProgramCombatLog, AKillDuringTheTallyUploadSendsNoRequestTwice) {
  World w(withCombatLog(30 << 20));
  auto text = base::ReadFile(combatLogPath(w), 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  const LogFigures want = figures(*text);
  ASSERT_GT(want.rows, 10000u);
  ASSERT_TRUE(w.server().AddFault({.path = "/v1/combat-tally", .delay = 3000ms, .skip = 1}));
  FakeOpener opener(w.join("fakebin"));
  const std::vector<std::string> env = Headless(w, opener);
  {
    Proc once(w.flags({"-once"}), env);
    EXPECT_TRUE(Eventually([&] { return w.server().Requests("/v1/combat-tally") >= 2; }, 300s));
    once.kill(SIGKILL);
    once.wait();
  }
  // The slowed request is taken once its wait is over.
  EXPECT_TRUE(Eventually([&] { return w.server().Counts().tally_rows >= 10000; }, 60s));
  Ran again = run(w.flags({"-once"}), env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(serverSum(w.server()), want.sum);
  EXPECT_EQ(w.server().Counts().tally_rows, want.rows);
}

// A log half read and sent, the rest written just before the program stops (by a signal, or
// killed), and a newer log at the next start: that start finishes the old log first, and every
// death of it reaches the server once.
TEST(ProgramCombatLog, ALogLeftUnfinishedAtAStopIsFinishedAfterANewerOne) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "stopped" : "killed");
    World w(withCombatLog(3 << 20));
    const std::string path = combatLogPath(w);
    auto text = base::ReadFile(path, 64 << 20);
    ASSERT_TRUE(text) << text.error().Text();
    const std::string_view all(*text);
    const size_t cut = all.find('\n', all.size() * 3 / 10) + 1;
    const LogFigures whole = figures(all);
    testsupport::WriteFile(path, all.substr(0, cut));
    FakeOpener opener(w.join("fakebin"));
    const std::vector<std::string> env = Headless(w, opener);
    Ran first = run(w.flags({"-once"}), env);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(CombatRecords(w.server()), figures(all.substr(0, cut)).deaths);
    ASSERT_LT(CombatRecords(w.server()), whole.deaths);
    {
      Proc tray(w.flags(), env);
      EXPECT_TRUE(Eventually(
          [&] {
            return hasLine(tray.err() + tray.out(), "starting") ||
                   base::ReadFile(w.data() + "/app.log", 1 << 20).value_or("").find("starting") !=
                       std::string::npos;
          },
          60s));
      append(path, all.substr(cut));
      tray.kill(sig);
      tray.wait();
    }
    startNewerLog(w, path, all);
    Ran next = run(w.flags({"-once"}), env);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(CombatRecords(w.server()), whole.deaths)
        << base::ReadFile(w.data() + "/app.log", 16 << 20).value_or("");
  }
}

// A first start whose key registration fails at first keeps the deaths of a log written days ago
// (the account that may own them waits for its key, and its saved file is read only then) and
// sends them all once the key is registered.
TEST(ProgramCombatLog, DeathsWaitForTheirAccountsKeyHoweverOld) {
  World w(withCombatLog(1 << 20));
  auto text = base::ReadFile(combatLogPath(w), 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  const LogFigures want = figures(*text);
  ASSERT_GT(want.deaths, 10u);
  ASSERT_TRUE(w.server().AddFault({.path = "/v1/keys", .status = 503, .times = 3}));
  FakeOpener opener(w.join("fakebin"));
  const std::vector<std::string> env = Headless(w, opener);
  Proc tray(w.flags(), env);
  EXPECT_TRUE(Eventually([&] { return CombatRecords(w.server()) >= want.deaths; }, 120s))
      << base::ReadFile(w.data() + "/app.log", 16 << 20).value_or("");
  tray.kill(SIGTERM);
  EXPECT_EQ(tray.wait(), 0) << tray.err();
  EXPECT_EQ(CombatRecords(w.server()), want.deaths);
  EXPECT_EQ(w.server().FaultsServed()["503"], 3u);
}

// What a -once run sent the devserver: every record it holds, as sent (without the signature,
// which is the key's), by ID; the IDs of those made from the combat log's deaths; and the tally
// counts.
struct Uploaded {
  std::map<std::string, std::string> records;
  std::vector<std::string> deaths;
  devserver::Stats counts;
};

// What the devserver keeps in its data folder's records.jsonl ("<key ID>\t<upload item>" lines),
// with the counts it gives.
Uploaded uploaded(devserver::Server& s, const std::string& dataDir) {
  Uploaded u;
  u.counts = s.Counts();
  auto text = base::ReadFile(dataDir + "/records.jsonl", 64 << 20);
  if (!text) {
    ADD_FAILURE() << text.error().Text();
    return u;
  }
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t tab = line.find('\t');
    auto item = protocol::Unmarshal<protocol::UploadItem>(
        line.substr(tab == std::string_view::npos ? line.size() : tab + 1));
    if (!item) {
      ADD_FAILURE() << item.error().Text() << ": " << line;
      continue;
    }
    item->Signature.clear();
    auto json = protocol::Marshal(*item);
    if (!json) {
      ADD_FAILURE() << json.error().Text();
      continue;
    }
    u.records[item->Record.ID] = *json;
  }
  // The records the server holds, as it counts them (records.jsonl keeps each one taken once).
  EXPECT_EQ(u.records.size(), u.counts.records);
  for (const auto& [id, json] : u.records)
    if (FromCombatLog(id)) u.deaths.push_back(id);
  return u;
}

// The game writes a stamp's zone offset with no sign east of UTC ("07:53:11.4072" is UTC+2), and
// other client builds write the advanced block in 18, 17 or 16 fields: a -once run over a game
// folder whose logs are written at +2, in those narrower blocks or both, sends the records, the
// deaths and the tally that the same folder (same seed, the same instants) sends when its logs are
// written at -4 in 19 fields.
TEST(ProgramCombatLog, LogsWrittenEastOfUTCOrInNarrowerBlocksSendWhatTheSameLogsSendWest) {
  struct Layout {
    int offset, width;
  };
  const Layout layouts[] = {{-240, 19}, {120, 19}, {120, 17}, {-240, 18}, {0, 16}, {120, 16}};
  std::vector<Uploaded> sent;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(testing::Message() << "offset " << l.offset << ", width " << l.width);
    testsupport::TempDir serverData;
    gengamedir::Options o = withCombatLog(1 << 20);
    o.utcOffsetMinutes = l.offset;
    o.blockWidth = l.width;
    devserver::Options server;
    server.data_dir = serverData.Join("devserver");
    World w(o, server);
    FakeOpener opener(w.join("fakebin"));
    Ran once = run(w.flags({"-once"}), Headless(w, opener));
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_FALSE(hasLine(once.err, "advanced blocks this app can't read")) << once.err;
    sent.push_back(uploaded(w.server(), serverData.Join("devserver")));
    if (sent.size() == 1) {
      auto text = base::ReadFile(combatLogPath(w), 64 << 20);
      ASSERT_TRUE(text) << text.error().Text();
      const LogFigures want = figures(*text);
      ASSERT_GT(want.deaths, 10u);
      ASSERT_GT(want.rows, 100u);
      EXPECT_EQ(sent[0].deaths.size(), want.deaths) << once.err;
      EXPECT_EQ(sent[0].counts.tally_rows, want.rows) << once.err;
      EXPECT_GT(sent[0].counts.tally_damage, 0);
      EXPECT_GT(sent[0].counts.tally_healing, 0);
      EXPECT_GT(sent[0].records.size(), sent[0].deaths.size());  // the saved file's records too
      continue;
    }
    const Uploaded &west = sent[0], &got = sent.back();
    EXPECT_EQ(got.records, west.records);
    EXPECT_EQ(got.deaths, west.deaths);
    EXPECT_EQ(got.counts.tally_rows, west.counts.tally_rows);
    EXPECT_EQ(got.counts.tally_damage, west.counts.tally_damage);
    EXPECT_EQ(got.counts.tally_healing, west.counts.tally_healing);
  }
}

// A log holding the tally rows of two of the player's characters, the second logged in hours
// after the first logged out, while the saved file shows only the first one's GUID: a -once run
// sends the first one's rows; once the saved file shows the second one's GUID too (an own kill of
// it), the next run sends the second one's rows, and a third sends nothing more.
TEST(ProgramCombatLog, RowsOfACharacterLearntLaterGoUpOnce) {
  World w(withCombatLog(1 << 20));
  const std::string path = combatLogPath(w);
  auto firstPart = base::ReadFile(path, 64 << 20);
  ASSERT_TRUE(firstPart) << firstPart.error().Text();
  const std::string laterGUID = "Player-4701-0C0FFEE2";
  const std::string secondPart = gencombatlog::GenerateText(
      {.seed = 12, .bytes = 1 << 20, .meGUID = laterGUID, .meName = "Kezzik-Aggra"});
  const std::string_view lastLine =
      std::string_view(*firstPart).substr(firstPart->rfind('\n', firstPart->size() - 2) + 1);
  auto firstEnds = combatlog::LineTime(lastLine);
  auto secondStarts = combatlog::LineTime(secondPart);
  ASSERT_TRUE(firstEnds && secondStarts);
  ASSERT_LT(*firstEnds, *secondStarts);
  const std::string text = *firstPart + secondPart;
  testsupport::WriteFile(path, text);

  const LogFigures want = figures(text);
  ASSERT_EQ(want.byMe.size(), 2u);
  ASSERT_TRUE(want.byMe.contains(laterGUID));
  const std::string knownGUID = figures(*firstPart).byMe.begin()->first;
  ASSERT_NE(knownGUID, laterGUID);
  const Tally known = want.byMe.at(knownGUID), later = want.byMe.at(laterGUID);
  for (const Tally& t : {known, later}) {
    ASSERT_GT(t.damage, 0);
    ASSERT_GT(t.healing, 0);
  }
  FakeOpener opener(w.join("fakebin"));
  const std::vector<std::string> env = Headless(w, opener);

  Ran first = run(w.flags({"-once"}), env);
  ASSERT_EQ(first.status, 0) << first.err;
  Tally got = serverTally(w.server());
  EXPECT_EQ(got.damage, known.damage) << first.err;
  EXPECT_EQ(got.healing, known.healing);

  const std::string saved = w.game() + "/WTF/Account/ACCOUNT1/SavedVariables/OstrelHollowmere.lua";
  auto savedText = base::ReadFile(saved, 16 << 20);
  ASSERT_TRUE(savedText) << savedText.error().Text();
  testsupport::WriteFile(saved, withOwnKill(*savedText, "Kezzik Aggra", laterGUID));
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE(start);
    Ran again = run(w.flags({"-once"}), env);
    ASSERT_EQ(again.status, 0) << again.err;
    got = serverTally(w.server());
    // The saved file's new record goes up with the second run: the character is learnt.
    EXPECT_EQ(passOf(again.out).sent > 0, start == 2) << again.out;
    EXPECT_EQ(got.damage, known.damage + later.damage) << again.err;
    EXPECT_EQ(got.healing, known.healing + later.healing);
  }
}

// The text of the whole run's log (app.log in the data folder).
std::string appLog(const World& w) {
  return base::ReadFile(w.data() + "/app.log", 64 << 20).value_or("");
}

// A game folder whose combat log holds the first half of a generated 3 MiB log (the test writes
// the rest when it wants), with the environment of a headless start.
struct HalfWritten {
  HalfWritten() : w(withCombatLog(3 << 20)), path(combatLogPath(w)), opener(w.join("fakebin")) {
    text = base::ReadFile(path, 64 << 20).value_or("");
    EXPECT_GT(text.size(), size_t(1) << 20);
    half = text.find('\n', text.size() / 2) + 1;
    testsupport::WriteFile(path, text.substr(0, half));
    env = Headless(w, opener);
  }
  World w;
  std::string path;
  FakeOpener opener;
  std::string text;
  size_t half = 0;
  std::vector<std::string> env;
};

// A tray through an outage of the tally endpoint while the log is written, then the server
// healthy again: the rows that waited go up once each, and a -once after sends nothing more.
TEST(ProgramCombatLog, RowsThroughATallyOutageGoUpOnceWhenTheServerAnswers) {
  HalfWritten h;
  World& w = h.w;
  const std::string_view all(h.text);
  ASSERT_TRUE(w.server().AddFault({.path = "/v1/combat-tally",
                                   .status = 503,
                                   .body = R"({"error":"down"})",
                                   .times = int(devserver::kMaxFaults)}));
  Proc tray(w.flags(), h.env);
  EXPECT_TRUE(Eventually([&] { return w.server().FaultsServed()["503"] >= 1; }, 120s)) << appLog(w);
  append(h.path, all.substr(h.half));
  EXPECT_TRUE(Eventually([&] { return w.server().FaultsServed()["503"] >= 2; }, 120s)) << appLog(w);
  EXPECT_EQ(w.server().Counts().tally_rows, 0u);
  w.server().ClearFaults();
  // Each closed minute once.
  const LogFigures whole = figures(all);
  EXPECT_TRUE(Eventually([&] { return w.server().Counts().tally_rows >= whole.rows; }, 120s))
      << w.server().Counts().tally_rows << " of " << whole.rows << "\n"
      << appLog(w);
  tray.kill(SIGTERM);
  EXPECT_EQ(tray.wait(), 0) << tray.err();
  EXPECT_EQ(serverSum(w.server()), whole.sum) << appLog(w);
  Ran after = run(w.flags({"-once"}), h.env);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(serverSum(w.server()), whole.sum) << after.err;
}

// A log renamed after its rows went (players keep raid logs under names of their own) is known by
// its first bytes: a -once after the renaming sends none of its rows again, and the lines the game
// writes on under the new name go up once; the same with the tray following the log as it is
// renamed.
TEST(ProgramCombatLog, ARenamedLogSendsNoRowTwice) {
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "the tray following it" : "-once before and after");
    HalfWritten h;
    World& w = h.w;
    const std::string_view all(h.text);
    const std::string renamed = w.game() + "/Logs/WoWCombatLog-raid-MC.txt";
    const LogFigures first = figures(all.substr(0, h.half));
    if (!tray) {
      ASSERT_EQ(run(w.flags({"-once"}), h.env).status, 0);
      EXPECT_EQ(serverSum(w.server()), first.sum);
      ASSERT_EQ(::rename(h.path.c_str(), renamed.c_str()), 0);
      Ran again = run(w.flags({"-once"}), h.env);
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(serverSum(w.server()), first.sum) << again.err;
      EXPECT_TRUE(hasLine(again.err, "a log known under another name")) << again.err;
      append(renamed, all.substr(h.half));
      ASSERT_EQ(run(w.flags({"-once"}), h.env).status, 0);
      EXPECT_EQ(serverSum(w.server()), figures(all).sum) << appLog(w);
    } else {
      Proc p(w.flags(), h.env);
      EXPECT_TRUE(Eventually([&] { return w.server().Counts().tally_rows >= first.rows; }, 120s))
          << appLog(w);
      ASSERT_EQ(::rename(h.path.c_str(), renamed.c_str()), 0);
      append(renamed, all.substr(h.half));
      const LogFigures whole = figures(all);
      EXPECT_TRUE(Eventually([&] { return w.server().Counts().tally_rows >= whole.rows; }, 120s))
          << appLog(w);
      p.kill(SIGTERM);
      EXPECT_EQ(p.wait(), 0) << p.err();
      EXPECT_EQ(serverSum(w.server()), whole.sum) << appLog(w);
      EXPECT_TRUE(hasLine(appLog(w), "the followed log was renamed")) << appLog(w);
    }
    Ran last = run(w.flags({"-once"}), h.env);
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(serverSum(w.server()), figures(all).sum) << last.err;
  }
}

// A state whose mark of one log has a value of the wrong type: that mark alone is dropped, with a
// warning, and its log counts as sent; the rest of the state stands, so no record goes again and
// an older log left unfinished is finished, each of its rows once.
TEST(ProgramCombatLog, AMarkOfTheWrongTypeSendsNoRowTwice) {
  HalfWritten h;
  World& w = h.w;
  const std::string_view all(h.text);
  ASSERT_EQ(run(w.flags({"-once"}), h.env).status, 0);
  const size_t records = w.server().Counts().records;
  ASSERT_GT(records, 5u);
  // The rest of the log is written after the run; the next session's log, newer, has a mark of
  // the wrong type.
  append(h.path, all.substr(h.half));
  startNewerLog(w, h.path, all);
  const std::string statePath = w.data() + "/accounts/ACCOUNT1/state.json";
  std::string json = base::ReadFile(statePath, 16 << 20).value_or("");
  const size_t tally = json.find("\"combatTally\": {");
  ASSERT_NE(tally, std::string::npos) << json;
  json.insert(tally + std::string_view("\"combatTally\": {").size(),
              "\n    \"WoWCombatLog-121626_100000.txt\": {\"head\": \"00000000\", \"offset\": "
              "\"abc\", \"flushed\": true, \"at\": 1},");
  testsupport::WriteFile(statePath, json);
  Ran next = run(w.flags({"-once"}), h.env);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(hasLine(next.err, "combat tally mark unreadable; dropped")) << next.err;
  EXPECT_FALSE(hasLine(next.err, "account state unreadable")) << next.err;
  const LogFigures whole = figures(all);
  EXPECT_EQ(serverSum(w.server()), whole.sum + whole.lastSum) << next.err;
  EXPECT_EQ(CombatRecords(w.server()), whole.deaths);
  EXPECT_EQ(w.server().Counts().records,
            records - figures(all.substr(0, h.half)).deaths + whole.deaths);
  Ran last = run(w.flags({"-once"}), h.env);
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(serverSum(w.server()), whole.sum + whole.lastSum) << last.err;
}

// A tray through an outage of the tally endpoint, killed with -9 twice: first while the rows
// wait in memory, then with the server healthy again and its first tally request still out
// (slowed, and taken all the same). A -once after it sends every closed minute and every death
// once, and once the game starts a newer log the old one's open minutes go up once too.
TEST(ProgramCombatLog, ATrayKilledThroughAnOutageSendsEachRowOnce) {
  HalfWritten h;
  World& w = h.w;
  const std::string_view all(h.text);
  const LogFigures whole = figures(all);
  ASSERT_TRUE(w.server().AddFault({.path = "/v1/combat-tally",
                                   .status = 503,
                                   .body = R"({"error":"down"})",
                                   .times = int(devserver::kMaxFaults)}));
  {
    Proc tray(w.flags(), h.env);
    EXPECT_TRUE(Eventually([&] { return w.server().FaultsServed()["503"] >= 1; }, 120s))
        << appLog(w);
    append(h.path, all.substr(h.half));
    // The whole log read (its deaths went up), its rows waiting for the server.
    EXPECT_TRUE(Eventually([&] { return CombatRecords(w.server()) >= whole.deaths; }, 120s))
        << appLog(w);
    tray.kill(SIGKILL);
    tray.wait();
  }
  EXPECT_EQ(w.server().Counts().tally_rows, 0u);
  w.server().ClearFaults();
  ASSERT_TRUE(w.server().AddFault({.path = "/v1/combat-tally", .delay = 3000ms}));
  const int before = w.server().Requests("/v1/combat-tally");
  {
    Proc tray(w.flags(), h.env);
    EXPECT_TRUE(Eventually([&] { return w.server().Requests("/v1/combat-tally") > before; }, 120s))
        << appLog(w);
    tray.kill(SIGKILL);
    tray.wait();
  }
  // The slowed request is taken once its wait is over, its client gone.
  EXPECT_TRUE(Eventually([&] { return w.server().Counts().tally_rows > 0; }, 60s)) << appLog(w);
  Ran after = run(w.flags({"-once"}), h.env);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(serverSum(w.server()), whole.sum) << appLog(w);
  EXPECT_EQ(w.server().Counts().tally_rows, whole.rows);
  EXPECT_EQ(CombatRecords(w.server()), whole.deaths);
  startNewerLog(w, h.path, all);
  for (int start = 0; start < 2; ++start) {
    Ran last = run(w.flags({"-once"}), h.env);
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(serverSum(w.server()), whole.sum + whole.lastSum) << last.err;
    EXPECT_EQ(w.server().Counts().tally_rows, whole.rows + whole.lastRows);
  }
}

// A -once run whose data folder is full (no file there may grow past 2 KiB: sh's ulimit -f counts
// 512-byte blocks; the state file is larger): whatever it sent, the next run, with
// space again, sends every closed minute and every death of the log once.
TEST(ProgramCombatLog, AFullDataFolderLosesAndRepeatsNothing) {
  HalfWritten h;
  World& w = h.w;
  const std::string_view all(h.text);
  const LogFigures whole = figures(all);
  ASSERT_EQ(run(w.flags({"-once"}), h.env).status, 0);
  const std::string statePath = w.data() + "/accounts/ACCOUNT1/state.json";
  ASSERT_GT(base::ReadFile(statePath, 16 << 20).value_or("").size(), size_t(2048));
  append(h.path, all.substr(h.half));
  // A write past the limit fails with EFBIG (the signal it would also raise is ignored), as a
  // write to a full disk fails.
  std::vector<std::string> args = {"-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"",
                                   programPath()};
  for (const std::string& a : w.flags({"-once"})) args.push_back(a);
  Ran full = run("sh", args, h.env);
  // The state file can't be saved: the run says so and fails, and is not killed.
  EXPECT_TRUE(full.status > 0 && full.status < 128) << full.status << full.err;
  EXPECT_NE(full.err.find("state.json.tmp-"), std::string::npos) << full.err;
  for (int start = 0; start < 2; ++start) {
    Ran again = run(w.flags({"-once"}), h.env);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(serverSum(w.server()), whole.sum) << full.err << again.err;
    EXPECT_EQ(w.server().Counts().tally_rows, whole.rows);
    EXPECT_EQ(CombatRecords(w.server()), whole.deaths);
  }
}

// A session's log written whole while no program ran, between two the program saw: the next
// start reads it, and its deaths and rows go up once with those of the log before it.
TEST(ProgramCombatLog, ALogWrittenWhileNoProgramRanIsRead) {
  World w(withCombatLog(1 << 20));
  const std::string path = combatLogPath(w);
  auto text = base::ReadFile(path, 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  const LogFigures first = figures(*text);
  ASSERT_GT(first.deaths, 5u);
  FakeOpener opener(w.join("fakebin"));
  const std::vector<std::string> env = Headless(w, opener);
  ASSERT_EQ(run(w.flags({"-once"}), env).status, 0);
  ASSERT_EQ(CombatRecords(w.server()), first.deaths);

  // The game's next session, of the same character, with no program running; and the one after
  // it begun.
  const std::string lastLine = text->substr(text->rfind('\n', text->size() - 2) + 1);
  const std::string me = figures(*text).byMe.begin()->first;
  std::string session = gencombatlog::GenerateText({.seed = 12, .bytes = 1 << 20, .meGUID = me});
  const LogFigures second = figures(session);
  ASSERT_GT(second.deaths, 5u);
  auto firstEnds = combatlog::LineTime(lastLine);
  auto secondStarts = combatlog::LineTime(session);
  ASSERT_TRUE(firstEnds && secondStarts);
  ASSERT_LT(*firstEnds, *secondStarts);
  const std::string sessionPath = w.game() + "/Logs/WoWCombatLog-121526_200000.txt";
  testsupport::WriteFile(sessionPath, session);
  startNewerLog(w, path, session);
  // The newer log was written after the session's.
  testsupport::SetModTime(w.game() + "/Logs/WoWCombatLog-121626_100000.txt",
                          base::SystemClock().Now() + std::chrono::seconds(1));
  for (int start = 0; start < 2; ++start) {
    Ran next = run(w.flags({"-once"}), env);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(CombatRecords(w.server()), first.deaths + second.deaths) << appLog(w);
    EXPECT_EQ(serverSum(w.server()), first.sum + first.lastSum + second.sum + second.lastSum);
  }
}

// A state whose mark of the log lies past the log's end (a log cut shorter, or a state file
// from a log since replaced under its name with the same first bytes): the next start reads
// the log anew, and no death of it is lost.
TEST(ProgramCombatLog, AMarkPastItsLogsEndLosesNoDeath) {
  HalfWritten h;
  World& w = h.w;
  const std::string_view all(h.text);
  ASSERT_EQ(run(w.flags({"-once"}), h.env).status, 0);
  const std::string statePath = w.data() + "/accounts/ACCOUNT1/state.json";
  std::string json = base::ReadFile(statePath, 16 << 20).value_or("");
  const size_t tally = json.find("\"combatTally\": {");
  ASSERT_NE(tally, std::string::npos) << json;
  const std::string past = std::to_string(all.size() * 4);
  json = json.substr(0, tally) + std::regex_replace(json.substr(tally),
                                                    std::regex(R"re("(offset|read)": \d+)re"),
                                                    "\"$1\": " + past);
  testsupport::WriteFile(statePath, json);
  ASSERT_GE(tallyMark(w).Read, int64_t(all.size() * 4)) << json;
  append(h.path, all.substr(h.half));
  Ran next = run(w.flags({"-once"}), h.env);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(CombatRecords(w.server()), figures(all).deaths) << appLog(w);
}

}  // namespace
}  // namespace ostrel::cmd
