// The combat tally of a player's machine as the program runs it against the devserver, over many
// logs of one character: what the server adds up (tally rows, their damage and healing) and the
// deaths it holds are compared with what combatlog-scan finds in every log the character wrote
// since the first run. A tray through 20 new logs then stopped, and a -once after a newer log; a
// start over 30 logs written while no program ran, stopped mid-way by SIGTERM or kill -9, and a
// -once to the end; a state deleted or emptied after 20 logs were read; the followed log left
// for a newer one during an outage, the newer one deleted or dated ahead, the old one followed
// again: every row and every death goes up exactly once.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/combatlog/lines.h"
#include "internal/combatlog/parser.h"
#include "internal/testsupport/testsupport.h"
#include "tools/gen-combatlog/generate.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
using namespace proctest;
using testsupport::Eventually;

// Deaths, tally rows and the damage plus healing of those rows: what combatlog-scan finds in
// logs, or what the server holds.
struct Figures {
  size_t deaths = 0, rows = 0;
  int64_t sum = 0;
  bool operator==(const Figures&) const = default;
  Figures& operator+=(const Figures& o) {
    deaths += o.deaths;
    rows += o.rows;
    sum += o.sum;
    return *this;
  }
};
void PrintTo(const Figures& f, std::ostream* os) {
  *os << f.deaths << " deaths, " << f.rows << " rows, damage and healing " << f.sum;
}

// What the server holds more or less than the logs make, said as the faults show.
std::string differences(const Figures& got, const Figures& want) {
  auto d = [](int64_t g, int64_t w, const char* what) {
    if (g == w) return std::string();
    return fmt::format("{} {} {}; ", g > w ? g - w : w - g, what, g > w ? "twice" : "never sent");
  };
  return d(int64_t(got.rows), int64_t(want.rows), "rows") +
         d(got.sum, want.sum, "of damage and healing") +
         d(int64_t(got.deaths), int64_t(want.deaths), "deaths");
}

// Where the value of "key" starts in a JSON line (npos: no such key).
size_t valueAt(std::string_view line, std::string_view key) {
  const std::string at = "\"" + std::string(key) + "\":";
  const size_t p = line.find(at);
  if (p == std::string_view::npos) ADD_FAILURE() << "no " << key << " in " << line;
  return p == std::string_view::npos ? p : p + at.size();
}

// The integer of "key" in a JSON line.
int64_t number(std::string_view line, std::string_view key) {
  const size_t p = valueAt(line, key);
  return p == std::string_view::npos ? 0 : std::stoll(std::string(line.substr(p, 24)));
}

// The string of "key" in a JSON line (one without escapes, as GUIDs are).
std::string_view text(std::string_view line, std::string_view key) {
  const size_t p = valueAt(line, key);
  if (p == std::string_view::npos || line[p] != '"') return {};
  return line.substr(p + 1, line.find('"', p + 1) - p - 1);
}

// What combatlog-scan (built beside the program) finds in a log of the logging character me: the
// deaths and the tally rows it logged, those of the minutes still open at the log's end included.
// (A death logged before the log shows who logs it has no logging character, and no account to
// send it.)
Figures scanned(const std::string& path, std::string_view me) {
  Ran r = run(base::DirName(programPath()) + "/combatlog-scan", {"--json", path}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  Figures f;
  std::string_view rest(r.out);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const bool death = line.starts_with("{\"death\":");
    if ((!death && !line.starts_with("{\"tally\":")) || text(line, "Me") != me) continue;
    if (death) {
      ++f.deaths;
    } else {
      ++f.rows;
      f.sum += number(line, "Damage") + number(line, "Healing");
    }
  }
  return f;
}

Figures held(devserver::Server& s) {
  const devserver::Stats c = s.Counts();
  return {CombatRecords(s), c.tally_rows, c.tally_damage + c.tally_healing};
}

// A session's log as the game writes it: its name (from its first stamp, as the game names
// logs) and its text.
struct GameLog {
  std::string name, text;
  Figures parsed;  // what the parser makes of it (the test's own check of the choice of logs)
};

// What the program's parser makes of a text's lines logged by me, fed as the tail feeds them.
Figures parse(std::string_view text, std::string_view me) {
  combatlog::Parser p;
  Figures f;
  auto take = [&](const std::vector<combatlog::TallyRow>& rows) {
    for (const combatlog::TallyRow& r : rows) {
      if (r.Me != me) continue;
      ++f.rows;
      f.sum += r.Damage + r.Healing;
    }
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    for (const combatlog::Death& d : p.Feed(text.substr(pos, nl - pos))) f.deaths += d.Me == me;
    pos = nl + 1;
    take(p.TakeTally());
  }
  take(p.FlushTally());
  return f;
}

std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}
std::string lastLine(std::string_view text) {
  return std::string(text.substr(text.rfind('\n', text.size() - 2) + 1));
}

// The game's name for a log begun at the stamp of its first line ("M/D/YYYY HH:MM:SS...").
std::string logName(std::string_view text) {
  int mo = 0, d = 0, y = 0, h = 0, mi = 0, s = 0;
  const std::string first = firstLine(text);
  EXPECT_EQ(std::sscanf(first.c_str(), "%d/%d/%d %d:%d:%d", &mo, &d, &y, &h, &mi, &s), 6) << first;
  return fmt::format("WoWCombatLog-{:02}{:02}{:02}_{:02}{:02}{:02}.txt", mo, d, y % 100, h, mi, s);
}

// n sessions of the logging character, one after the other in the game's time (no two
// overlapping), each of about `bytes` with deaths
// and tally rows in it, and after them the head of a newer one (its first lines: the session the
// game has just begun, no death or row in it).
std::vector<GameLog> sessions(const std::string& me, const std::string& meName, size_t n,
                              uint64_t bytes) {
  struct Candidate {
    base::WallTime start, end;
    std::string text;
  };
  std::vector<Candidate> all;
  for (uint64_t seed = 100; all.size() < 4 * (n + 1); ++seed) {
    std::string text =
        gencombatlog::GenerateText({.seed = seed, .bytes = bytes, .meGUID = me, .meName = meName});
    auto start = combatlog::LineTime(firstLine(text));
    auto end = combatlog::LineTime(lastLine(text));
    EXPECT_TRUE(start && end);
    if (start && end) all.push_back({*start, *end, std::move(text)});
  }
  std::sort(all.begin(), all.end(),
            [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
  std::vector<GameLog> out;
  base::WallTime after{};
  for (Candidate& c : all) {
    if (out.size() == n + 1) break;
    if (c.start <= after + 1min) continue;
    GameLog l{logName(c.text), std::move(c.text), {}};
    if (out.size() == n) {
      size_t head = 0;
      for (int i = 0; i < 3; ++i) head = l.text.find('\n', head) + 1;
      l.text.resize(head);
    }
    l.parsed = parse(l.text, me);
    if (out.size() < n && (l.parsed.deaths == 0 || l.parsed.rows == 0)) continue;
    after = c.end;
    out.push_back(std::move(l));
  }
  EXPECT_EQ(out.size(), n + 1);
  if (!out.empty()) {
    EXPECT_EQ(out.back().parsed, Figures{});
  }
  return out;
}

// A game folder of one account whose first character logs the combat (the saved file shows its
// GUID), the devserver, the environment of a headless start, and the sessions the test writes
// into the folder's Logs one by one: logs[0] to logs[n-1] with fights, logs[n] a session just
// begun.
struct Game {
  explicit Game(size_t n, uint64_t bytes = 24 << 10)
      : w(options()), opener(w.join("fakebin")), logsDir(w.game() + "/Logs") {
    // The folder's own log only names the character; the test writes the logs.
    const std::string own = logsDir + "/WoWCombatLog-121526_100000.txt";
    const std::string text = base::ReadFile(own, 16 << 20).value_or("");
    combatlog::Parser p;
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
      p.Feed(std::string_view(text).substr(pos, nl - pos));
    const std::vector<combatlog::TallyRow> rows = p.FlushTally();
    auto logged = std::find_if(rows.begin(), rows.end(),
                               [](const combatlog::TallyRow& r) { return !r.Me.empty(); });
    EXPECT_NE(logged, rows.end());
    if (logged != rows.end()) me = logged->Me;
    const size_t at = text.find(me + ",\"");
    EXPECT_NE(at, std::string::npos) << me;
    const size_t from = at + me.size() + 2;
    meName = text.substr(from, text.find('"', from) - from);
    EXPECT_EQ(::unlink(own.c_str()), 0);
    logs = sessions(me, meName, n, bytes);
    env = Headless(w, opener);
  }
  static gengamedir::Options options() {
    gengamedir::Options o;
    o.accounts = 1;
    o.records = 5;
    o.combatlog = 16 << 10;
    return o;
  }

  std::string path(size_t i) const { return logsDir + "/" + logs[i].name; }
  // Writes logs[i], last written at `at` (now when not given).
  void write(size_t i, std::optional<base::WallTime> at = std::nullopt) {
    testsupport::WriteFile(path(i), logs[i].text);
    if (at) testsupport::SetModTime(path(i), *at);
  }
  // Writes logs[from] to logs[to] (inclusive) while no program runs: each last written a
  // millisecond after the one before (the file system's clock may give two writes one time), and
  // returns once the clock has passed the last.
  void writeAtOnce(size_t from, size_t to) {
    const base::WallTime now = base::SystemClock().Now();
    for (size_t i = from; i <= to; ++i) write(i, now + std::chrono::milliseconds(i - from + 1));
    const base::WallTime last = now + std::chrono::milliseconds(to - from + 1);
    EXPECT_TRUE(Eventually([&] { return base::SystemClock().Now() > last; }));
  }
  // What combatlog-scan finds in logs[0] to logs[to].
  Figures scannedUpTo(size_t to) const {
    Figures f;
    for (size_t i = 0; i <= to; ++i) f += scanned(path(i), me);
    return f;
  }
  // The deaths the parser finds in logs[0] to logs[to].
  size_t deathsUpTo(size_t to) const {
    size_t n = 0;
    for (size_t i = 0; i <= to; ++i) n += logs[i].parsed.deaths;
    return n;
  }
  std::string appLog() const {
    return base::ReadFile(w.data() + "/app.log", 64 << 20).value_or("");
  }
  Ran once() { return run(w.flags({"-once"}), env); }
  // Two -once runs, after each of which the server holds every row and death of logs[0] to
  // logs[to] once: the first reads on to the end, the second finds nothing more to send.
  void onceTwiceHoldsAllUpTo(size_t to) {
    for (int run = 0; run < 2; ++run) {
      Ran ran = once();
      ASSERT_EQ(ran.status, 0) << ran.err;
      const Figures want = scannedUpTo(to), got = held(w.server());
      EXPECT_EQ(got, want) << "run " << run << ": " << differences(got, want);
    }
  }
  // Returns once a tray's pass begun after the call sent a record: the character's saved file
  // gets one more own record (a kill), which the next pass sends before it reads the combat log,
  // so every request of the pass that ran at the call was made by then.
  bool nextPass() {
    const std::string dir = w.game() + "/WTF/Account/ACCOUNT1/SavedVariables";
    std::string saved;
    for (const std::string& name : testsupport::List(dir))
      if (name.ends_with(".lua")) saved = dir + "/" + name;
    EXPECT_FALSE(saved.empty()) << dir;
    std::string origin = meName;
    std::replace(origin.begin(), origin.end(), '-', ' ');
    const int before = w.server().Requests("/v1/records");
    testsupport::WriteFile(saved, withOwnKill(testsupport::ReadFile(saved), origin, me));
    return Eventually([&] { return w.server().Requests("/v1/records") > before; });
  }

  World w;
  FakeOpener opener;
  std::string logsDir;
  std::string me, meName;  // the logging character's GUID and name as logged
  std::vector<GameLog> logs;
  std::vector<std::string> env;
};

// The tray runs while the game begins 20 logs one after another, each followed as it comes; the
// player quits (SIGTERM) while the pass that found the last one sends its deaths (a slow answer),
// before that pass sends the rows that the last log's lines and the end of the one before it
// closed. The game begins one more session, and a -once run after it: the server then holds every
// row and death of the 21 logs once.
TEST(ProgramTally, ATrayThroughTwentyNewLogsThenAOnceSendEachRowOnce) {
  constexpr size_t kNew = 20;
  Game g(kNew + 1);
  g.write(0);
  Proc tray(g.w.flags(), g.env);
  for (size_t i = 0; i <= kNew; ++i) {
    const int records = g.w.server().Requests("/v1/records");
    if (i == kNew) {
      ASSERT_TRUE(g.w.server().AddFault({.path = "/v1/records", .delay = 1000ms}));
    }
    if (i > 0) g.write(i);
    if (i == kNew) {
      // The deaths of the last log on the wire.
      ASSERT_TRUE(Eventually([&] { return g.w.server().Requests("/v1/records") > records; }))
          << g.appLog();
      break;
    }
    // The log followed: its deaths went up (the next log is written after the pass read it).
    ASSERT_TRUE(Eventually([&] { return CombatRecords(g.w.server()) >= g.deathsUpTo(i); }))
        << "log " << i << ": " << CombatRecords(g.w.server()) << " deaths of " << g.deathsUpTo(i)
        << "\n"
        << g.appLog();
  }
  tray.kill(SIGTERM);
  EXPECT_EQ(tray.wait(), 0) << tray.err();
  g.write(kNew + 1);
  g.onceTwiceHoldsAllUpTo(kNew);
}

// The first run makes the data folder; 30 logs are then written while no program runs (and the
// newest session begun). A start over them (a -once run, which reads log after log, each tally
// request slowed on the server) is stopped mid-way, once the server holds the deaths of 20 of
// them: by SIGTERM (the player quitting), or by kill -9 while a tally request is on the server. A
// -once run after it reads on to the end, and the server holds every row and death of the logs
// once. (A kill -9 after a request's note was written and before the server had the request loses
// that request's rows: its note counts them as sent, since a row counted twice can never be taken
// back. So the kill is made while the server holds a request it received whole.)
TEST(ProgramTally, AStartOverThirtyLogsStoppedMidwayLosesAndRepeatsNothing) {
  constexpr size_t kWritten = 30, kStopAfter = 20;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "stopped by SIGTERM" : "killed");
    Game g(kWritten + 1);
    g.write(0);
    ASSERT_EQ(g.once().status, 0);
    ASSERT_EQ(CombatRecords(g.w.server()), g.deathsUpTo(0));
    g.writeAtOnce(1, kWritten + 1);
    // The server takes each tally request all the same (one cut off by the stop too).
    ASSERT_TRUE(g.w.server().AddFault(
        {.path = "/v1/combat-tally", .delay = 60ms, .times = int(devserver::kMaxFaults)}));
    {
      Proc start(g.w.flags({"-once"}), g.env);
      ASSERT_TRUE(Eventually([&] {
        return CombatRecords(g.w.server()) >= g.deathsUpTo(kStopAfter);
      })) << g.appLog();
      const size_t rowsBefore = g.w.server().Counts().tally_rows;
      if (sig == SIGKILL) {
        // The next tally request held on the server for a second, received whole.
        g.w.server().ClearFaults();
        auto slow = [&] { return g.w.server().FaultsServedByPath()["/v1/combat-tally"]["slow"]; };
        const size_t slowBefore = slow();
        ASSERT_TRUE(g.w.server().AddFault({.path = "/v1/combat-tally", .delay = 1000ms}));
        ASSERT_TRUE(Eventually([&] { return slow() > slowBefore; })) << g.appLog();
      }
      start.kill(sig);
      start.wait();
      // The request the kill found on the server is taken all the same.
      if (sig == SIGKILL) {
        ASSERT_TRUE(Eventually([&] { return g.w.server().Counts().tally_rows > rowsBefore; }));
      }
    }
    // Stopped mid-way: deaths of later logs still to go.
    ASSERT_LT(CombatRecords(g.w.server()), g.deathsUpTo(kWritten));
    g.w.server().ClearFaults();
    g.onceTwiceHoldsAllUpTo(kWritten);
  }
}

// After a first run, 20 logs written while no program ran are read by a -once run (the newest
// session just begun). The account's state is then lost: deleted, or written as an empty object.
// The next start is a first run for the account (only the newest log, with nothing in it yet):
// no log is read again, no row goes twice.
TEST(ProgramTally, AStateLostAfterTwentyLogsIsAFirstRun) {
  constexpr size_t kWritten = 20;
  for (bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "state.json deleted" : "state.json written as {}");
    Game g(kWritten + 1);
    g.write(0);
    ASSERT_EQ(g.once().status, 0);
    g.writeAtOnce(1, kWritten + 1);
    Ran read = g.once();
    ASSERT_EQ(read.status, 0) << read.err;
    const Figures want = g.scannedUpTo(kWritten);
    Figures got = held(g.w.server());
    EXPECT_EQ(got, want) << "the 20 logs read: " << differences(got, want);
    const std::string state = g.w.data() + "/accounts/ACCOUNT1/state.json";
    if (deleted)
      ASSERT_EQ(::unlink(state.c_str()), 0);
    else
      testsupport::WriteFile(state, "{}");
    for (int start = 0; start < 2; ++start) {
      Ran again = g.once();
      ASSERT_EQ(again.status, 0) << again.err;
      got = held(g.w.server());
      EXPECT_EQ(got, want) << "run " << start
                           << " after the state was lost: " << differences(got, want);
    }
  }
}

// The tally endpoint refuses every request while the tray follows a log; the game begins a newer
// session, and the tray leaves the old log for it (its open minutes closed); the newer log then
// goes (deleted, or dated a day ahead), and the old one is followed again, from its start. Once
// the server answers, every row of the old log goes up once, and a -once after sends nothing
// more.
TEST(ProgramTally, ALogLeftAndFoundAgainThroughAnOutageSendsEachRowOnce) {
  for (bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "the newer log deleted" : "the newer log dated ahead");
    Game g(1);
    ASSERT_TRUE(g.w.server().AddFault({.path = "/v1/combat-tally",
                                       .status = 503,
                                       .body = R"({"error":"down"})",
                                       .times = int(devserver::kMaxFaults)}));
    auto refused = [&] { return g.w.server().FaultsServed()["503"]; };
    // Two more refusals: a whole pass began after the change the test made, read the logs and
    // tried to send.
    auto passAfterChange = [&] {
      const size_t now = refused();
      return Eventually([&] { return refused() >= now + 2; });
    };
    g.write(0);
    Proc tray(g.w.flags(), g.env);
    ASSERT_TRUE(Eventually([&] {
      return CombatRecords(g.w.server()) >= g.deathsUpTo(0) && refused() >= 1;
    })) << g.appLog();
    g.write(1);
    ASSERT_TRUE(passAfterChange()) << g.appLog();
    if (deleted)
      ASSERT_EQ(::unlink(g.path(1).c_str()), 0);
    else
      testsupport::SetModTime(g.path(1), base::SystemClock().Now() + 24h);
    ASSERT_TRUE(passAfterChange()) << g.appLog();
    EXPECT_EQ(g.w.server().Counts().tally_rows, 0u);
    g.w.server().ClearFaults();
    const Figures want = scanned(g.path(0), g.me);
    ASSERT_TRUE(Eventually([&] { return g.w.server().Counts().tally_rows >= want.rows; }))
        << g.w.server().Counts().tally_rows << " of " << want.rows << "\n"
        << g.appLog();
    // The rest of that pass's requests made: the rows held twice go in the same pass.
    ASSERT_TRUE(g.nextPass()) << g.appLog();
    tray.kill(SIGTERM);
    EXPECT_EQ(tray.wait(), 0) << tray.err();
    Figures got = held(g.w.server());
    EXPECT_EQ(got, want) << differences(got, want);
    Ran once = g.once();
    ASSERT_EQ(once.status, 0) << once.err;
    got = held(g.w.server());
    EXPECT_EQ(got, want) << "after a -once: " << differences(got, want);
  }
}

}  // namespace
}  // namespace ostrel::cmd
