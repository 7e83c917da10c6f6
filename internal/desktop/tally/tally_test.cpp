#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/combatlog/lines.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/tail_testing.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"
#include "tools/gen-combatlog/generate.h"

namespace ostrel::desktop {
namespace {

using testkit::SyncEnv;

const std::string kMe = "Player-4701-0A1B2C3D";

// Whose characters a mark's cursors are the account's to send: the one character here.
std::function<bool(std::string_view)> mineOf(const std::string& me) {
  return [me](std::string_view guid) { return guid == me; };
}

std::vector<combatlog::TallyRow> rows(const std::string& me, int n) {
  std::vector<combatlog::TallyRow> out;
  for (int i = 0; i < n; i++)
    out.push_back({me, "Player-4701-0E" + std::to_string(100000 + i), "Foe", i % 2 == 0, "Duskwood",
                   29652300 + i, 100 + i, 5});
  return out;
}

// The App's tail as the engine lock shows it: how far it read the followed log, and a copy of the
// rows it collected.
int64_t tailOffset(App& app) {
  detail::engineLock l(testkit::coreOf(app).engineMu);
  return testkit::combatOf(app).tail.offset;
}
std::vector<detail::pendingTally> tailTally(App& app) {
  detail::engineLock l(testkit::coreOf(app).engineMu);
  return testkit::combatOf(app).tail.tally;
}

// An App whose account ACC1 has its key registered and owns kMe.
struct TallyEnv {
  explicit TallyEnv(bool share = true) : sharing(share) {
    env.Saved("ACC1", testkit::SavedText(testkit::DB({})), {{"Aggra", "Bob-Aggra"}});
    Config c = env.Cfg();
    c.ShareCombatStats = [this] { return sharing.load(); };
    app = env.OpenWith(c);
    SyncResult r = app->SyncOnce(env.ctx);
    EXPECT_FALSE(r.Err()) << r.Err()->Text();
    auto accs = app->Accounts();
    detail::engineLock l(core().engineMu);
    core().ids[kMe] = detail::identity{(*accs)[0].get(), "Bob Aggra", "Horde", kMe};
  }
  detail::appCore& core() { return testkit::coreOf(*app); }
  detail::combatLog& combat() { return testkit::combatOf(*app); }
  // The combat log's steps and fields, each under the engine lock, as a pass holds it.
  void keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed) {
    detail::engineLock l(core().engineMu);
    combat().keepTally(std::move(rows), at, flushed);
  }
  base::Result<void> uploadCombatTally(const base::Context& ctx) {
    detail::engineLock l(core().engineMu);
    return combat().uploadCombatTally(ctx);
  }
  std::vector<detail::pendingTally> tally() { return tailTally(*app); }
  void follow(std::shared_ptr<detail::tallySource> source) {
    detail::engineLock l(core().engineMu);
    combat().tail.source = std::move(source);
  }
  int64_t tallySent() {
    detail::appCore& c = core();
    base::MutexLock l(c.statusMu);
    return c.status.CombatLog.TallySent;
  }
  SyncEnv env;
  std::atomic<bool> sharing;
  std::unique_ptr<App> app;
};

TEST(CombatTally, SplitAt5000RowsAndAFailedRequestKeepsItsRowsAndTheRest) {
  TallyEnv t;
  t.keepTally(rows(kMe, 12000), 0, false);
  t.env.Fault({.path = "/v1/combat-tally", .status = 0});
  t.env.Fault({.path = "/v1/combat-tally", .status = 503, .body = R"({"error":"down"})"});
  auto err = t.uploadCombatTally(t.env.ctx);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Text().find("503"), std::string::npos) << err.error().Text();
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 2);
  EXPECT_EQ(t.env.server->Counts().tally_rows, 5000u);
  EXPECT_EQ(t.tally().size(), 7000u);
  EXPECT_EQ(t.tallySent(), 5000);

  EXPECT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 4);  // 5000 and 2000
  EXPECT_EQ(t.env.server->Counts().tally_rows, 12000u);
  EXPECT_TRUE(t.tally().empty());
  EXPECT_EQ(t.tallySent(), 12000);

  // The wire rows: the logging character, factions from its own.
  auto body = t.env.server->LastBody("/v1/combat-tally");
  EXPECT_NE(body.find("\"character\":\"" + kMe + "\""), std::string::npos);
  EXPECT_NE(body.find("\"faction\":\"Horde\""), std::string::npos);
  EXPECT_NE(body.find("\"faction\":\"Alliance\""), std::string::npos);
}

TEST(CombatTally, SentOnlyWhileSharingIsOnAndAChangeCountsAtTheNextCall) {
  TallyEnv t(false);
  t.keepTally(rows(kMe, 10), 0, false);
  EXPECT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_TRUE(t.tally().empty());  // discarded, never kept for a change of mind
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 0);
  t.sharing = true;
  t.keepTally(rows(kMe, 10), 0, false);
  EXPECT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Counts().tally_rows, 10u);
}

TEST(CombatTally, RowsOfAnUnknownCharacterWaitTwoHours) {
  TallyEnv t;
  t.keepTally(rows("Player-4701-0000AAAA", 3), 0, false);
  EXPECT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.tally().size(), 3u);
  t.env.clock.Advance(std::chrono::hours(2));
  EXPECT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_TRUE(t.tally().empty());
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 0);
}

TEST(CombatTally, TheCollectedRowsAreBoundedAndTheDropLogged) {
  TallyEnv t;
  t.keepTally(rows(kMe, 15000), 0, false);
  t.keepTally(rows("Player-4701-0000BBBB", 6000), 0, false);
  EXPECT_EQ(t.tally().size(), detail::kMaxPendingTally);
  // The newest went: the oldest are the next to go up. These have no log to be read again from.
  EXPECT_EQ(t.tally().front().row.Minute, 29652300);
  EXPECT_EQ(t.tally().back().row.GUID, "Player-4701-0E" + std::to_string(100000 + 4999));
  EXPECT_TRUE(
      t.env.sink->Has({"combat tally rows dropped: too many waiting for upload", "rows=1000"}));
}

// A stop while a request is on the wire lets it finish: the server counted its rows, so they must
// not stay unsent and go up a second time with the stop's flush.
TEST(CombatTally, ARequestOnTheWireWhenThePassEndsIsFinished) {
  TallyEnv t;
  t.keepTally(rows(kMe, 30), 0, false);
  t.env.Fault({.path = "/v1/combat-tally", .delay = std::chrono::milliseconds(500)});
  base::Context pass = t.env.ctx.WithCancel();
  base::Result<void> err;
  std::thread upload([&] { err = t.uploadCombatTally(pass); });
  testsupport::Eventually([&] { return t.env.server->Requests("/v1/combat-tally") == 1; });
  pass.Cancel();
  upload.join();
  EXPECT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(t.tally().empty());
  EXPECT_EQ(t.env.server->Counts().tally_rows, 30u);
  EXPECT_EQ(t.tallySent(), 30);

  // Once the pass has ended, no new request starts.
  t.keepTally(rows(kMe, 5), 0, false);
  EXPECT_FALSE(t.uploadCombatTally(pass));
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 1);
  EXPECT_EQ(t.tally().size(), 5u);
}

TEST(CombatTally, SignInFirstMakesTheAccountWait) {
  TallyEnv t;
  t.keepTally(rows(kMe, 3), 0, false);
  t.env.Fault({.path = "/v1/combat-tally",
               .status = 403,
               .body = R"({"error":"sign in first","code":"login_required"})"});
  auto err = t.uploadCombatTally(t.env.ctx);
  ASSERT_FALSE(err);
  auto accs = t.app->Accounts();
  EXPECT_TRUE(base::Is(err.error(), apiclient::ErrSignInFirst)) << err.error().Text();
  {
    detail::engineLock l(t.core().engineMu);
    EXPECT_TRUE((*accs)[0]->impl().needsLogin);
  }
  EXPECT_EQ(t.tally().size(), 3u);
}

// An account ACC1 whose saved file shows kMe as its character, sharing combat statistics, and
// the path of a combat log of kMe's.
struct TallyLog {
  TallyLog() {
    record::Record r = testkit::IdentityRecord("Bob Aggra", kMe);
    env.Saved("ACC1", testkit::SavedText(testkit::DB({r})), {{"Aggra", "Bob-Aggra"}});
    std::string dir = env.Game().Dir() + "/Logs";
    EXPECT_TRUE(base::MakeDirs(dir));
    path = dir + "/WoWCombatLog-051826_210000.txt";
  }
  // A run: one pass only (-once), or passes reading at most chunk bytes each.
  std::unique_ptr<App> open(bool onePass, int64_t chunk = detail::kTailChunk) {
    Config c = env.Cfg();
    c.OnePass = onePass;
    c.ShareCombatStats = [] { return true; };
    std::unique_ptr<App> app = env.OpenWith(c);
    {
      detail::engineLock l(testkit::coreOf(*app).engineMu);
      testkit::combatOf(*app).tail.chunk = chunk;
    }
    return app;
  }
  void write(std::string_view text, bool append = false) {
    std::ofstream f(path,
                    append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    f << text;
  }
  size_t rows() { return env.server->Counts().tally_rows; }
  // The game starts a newer log (a line without fighting, dated a minute after the last write):
  // the log written so far is replaced, and the minutes still open in it are closed at its end.
  void newer() {
    const std::string next = base::DirName(path) + "/WoWCombatLog-051826_230000.txt";
    std::ofstream(next, std::ios::trunc | std::ios::binary)
        << "5/18/2026 23:00:00.000-4  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1\n";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    testsupport::SetModTime(next, base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec + 60)));
  }
  state::TallyMark mark() {
    return env.State("ACC1").CombatTally.at(path.substr(path.rfind('/') + 1));
  }
  // Whether the account is done with the log: its mark shows it finished to its end, or the
  // watermark passed it (and its mark was let go).
  bool finished() {
    const state::State st = env.State("ACC1");
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    const int64_t mtime = int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (st.TallyWatermark && mtime < *st.TallyWatermark)
      return !st.CombatTally.contains(path.substr(path.rfind('/') + 1));
    auto m = st.CombatTally.find(path.substr(path.rfind('/') + 1));
    return m != st.CombatTally.end() &&
           detail::markFinished(m->second, int64_t(info.st_size), mineOf(kMe));
  }

  SyncEnv env;
  std::string path;
};

// The rows a parser gives over the text's lines, its open minutes flushed after the line that
// ends at each of the offsets: those taken and flushed on the way, and those of the final flush;
// and the damage and healing of them all, what the server adds up when every row goes up once
// (and of those before the final flush).
struct rowCount {
  size_t before = 0, last = 0;
  int64_t figures = 0;
  int64_t figuresBefore = 0;  // of the rows taken before the final flush
};
rowCount tallyRowsOf(std::string_view text, std::vector<size_t> flushAt = {}) {
  combatlog::Parser p;
  rowCount n;
  auto rows = [&](const std::vector<combatlog::TallyRow>& got) {
    for (const combatlog::TallyRow& r : got) n.figures += r.Damage + r.Healing;
    return got.size();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    p.Feed(text.substr(pos, nl - pos));
    pos = nl + 1;
    n.before += rows(p.TakeTally());
    if (std::find(flushAt.begin(), flushAt.end(), pos) != flushAt.end())
      n.before += rows(p.FlushTally());
  }
  n.figuresBefore = n.figures;
  n.last = rows(p.FlushTally());
  return n;
}

TEST(CombatTally, RowsGoUpOnceAcrossStartsByTheMarksInTheState) {
  TallyLog t;
  std::string text = gencombatlog::GenerateText(
      {.seed = 3, .bytes = 600 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  // The cut falls in a minute of fighting: the minute open at the end of the first part has rows.
  size_t cut = text.find('\n', text.size() / 2) + 1;
  rowCount part = tallyRowsOf(std::string_view(text).substr(0, cut));
  for (int tries = 0; part.last == 0 && tries < 5000; ++tries) {
    cut = text.find('\n', cut) + 1;
    part = tallyRowsOf(std::string_view(text).substr(0, cut));
  }
  t.write(std::string_view(text).substr(0, cut));
  const rowCount whole = tallyRowsOf(text);
  ASSERT_GT(part.before, 50u);
  ASSERT_GT(part.last, 0u);
  ASSERT_GT(whole.before, part.before + part.last + 50);
  ASSERT_GT(whole.last, 0u);

  // A -once run sends every row the log closed; the minute still open waits, as a stop doesn't
  // close it. A second run sends none.
  for (int run = 0; run < 2; ++run) {
    auto app = t.open(true);
    SyncResult r = app->SyncOnce(t.env.ctx);
    ASSERT_FALSE(r.Err()) << r.Err()->Text();
    EXPECT_EQ(t.rows(), part.before) << "run " << run;
  }
  EXPECT_TRUE(t.mark().Flushes.empty());
  EXPECT_FALSE(t.mark().Apart.at(kMe).Flushed);

  // The game goes on writing; a run reading 64 KiB a pass takes the rest and ends without a stop
  // (killed): the next run sends nothing again.
  t.write(std::string_view(text).substr(cut), true);
  {
    auto app = t.open(false, 64 << 10);
    for (int pass = 0; pass < 100 && tailOffset(*app) < int64_t(text.size()); ++pass) {
      SyncResult r = app->SyncOnce(t.env.ctx);
      ASSERT_FALSE(r.Err()) << r.Err()->Text();
    }
    EXPECT_EQ(tailOffset(*app), int64_t(text.size()));
    EXPECT_EQ(t.rows(), whole.before);
  }
  ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
  EXPECT_EQ(t.rows(), whole.before);
  // A newer log: the old one's open minutes are closed at its end and go, once; it is finished.
  t.newer();
  for (int run = 0; run < 2; ++run) {
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(t.rows(), whole.before + whole.last);
  }
  EXPECT_TRUE(detail::markFinished(t.mark(), int64_t(text.size()), mineOf(kMe)));
  EXPECT_EQ(t.mark().Flushes, std::vector<int64_t>{int64_t(text.size())});
}

// A state of an earlier version kept only its newest 16 marks: a log whose mark it let go for newer
// ones was read then, and a start of this version, whose watermark it gets, does not read it again
// as a log of no mark (its rows would go twice).
TEST(CombatTally, ALogWhoseMarkTheStateLetGoIsNotReadAgain) {
  TallyLog t;
  const std::string text = gencombatlog::GenerateText(
      {.seed = 5, .bytes = 100 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  t.write(text);
  const rowCount all = tallyRowsOf(text);
  ASSERT_GT(all.before, 20u);
  ASSERT_GT(all.last, 0u);
  testsupport::SetModTime(t.path, base::SystemClock().Now() - std::chrono::hours(2));
  // The data folder of an earlier version, first used long before the log was written: its state
  // holds a mark and no watermark.
  testsupport::WriteFile(t.env.Cfg().DataDir + "/combatlog-since", "1000000000000000000\n");
  {
    state::State st(t.env.StatePath("ACC1"));
    st.MarkTally("WoWCombatLog-gone.txt", {.Head = "00000000", .Offset = 1, .At = 1});
    ASSERT_TRUE(st.Save());
  }
  t.newer();
  ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
  ASSERT_EQ(t.rows(), all.before + all.last);

  // Later logs, each read and marked: the state keeps the newest marks, and the first log's goes.
  // One of them begins with the same bytes (the logs of one client begin alike): its mark is its
  // own, not the first log's.
  const std::string twin = base::DirName(t.path) + "/WoWCombatLog-elsewhere-0.txt";
  testsupport::WriteFile(twin, text.substr(0, text.find('\n', detail::kTallyHead) + 1));
  {
    state::Loaded l = state::Load(t.env.StatePath("ACC1"));
    ASSERT_TRUE(l.state && !l.err);
    const int64_t later = base::UnixSeconds(base::SystemClock().Now()) + 60;
    for (size_t i = 0; i < 16; ++i)
      l.state->MarkTally(
          "WoWCombatLog-elsewhere-" + std::to_string(i) + ".txt",
          {.Head = i == 0 ? record::Adler32Hex(std::string_view(text).substr(0, detail::kTallyHead))
                          : "00000000",
           .Offset = 1,
           .Flushed = true,
           .At = later});
    ASSERT_TRUE(l.state->Save());
  }
  for (int run = 0; run < 2; ++run) {
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(t.rows(), all.before + all.last) << "run " << run;
  }
  // Finished, its mark was let go behind the watermark, with those of the logs that are gone.
  const state::State st = t.env.State("ACC1");
  EXPECT_FALSE(st.CombatTally.contains(t.path.substr(t.path.rfind('/') + 1)));
  EXPECT_FALSE(st.CombatTally.contains("WoWCombatLog-elsewhere-1.txt"));
  EXPECT_TRUE(st.CombatTally.contains("WoWCombatLog-elsewhere-0.txt"));
  // The twin's mark stays its own.
  EXPECT_FALSE(t.env.sink->Has({"a log known under another name"}));
}

// Two processes of one data folder over one log: the rows that one of them still holds after a
// failed request are not sent again once the other has sent them and saved its mark.
TEST(CombatTally, RowsAnotherProcessSentMeanwhileAreNotSentAgain) {
  TallyLog t;
  std::string text = gencombatlog::GenerateText(
      {.seed = 5, .bytes = 200 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  t.write(text);
  const rowCount all = tallyRowsOf(text);
  ASSERT_GT(all.before, 50u);

  auto held = t.open(false);  // the tray: its request fails, its rows wait in memory
  t.env.Fault({.path = "/v1/combat-tally", .status = 503, .body = R"({"error":"down"})"});
  EXPECT_TRUE(held->SyncOnce(t.env.ctx).Err());
  ASSERT_EQ(tailTally(*held).size(), all.before);
  EXPECT_EQ(t.rows(), 0u);

  auto once = t.open(true);  // a -once run beside it sends them all
  ASSERT_FALSE(once->SyncOnce(t.env.ctx).Err());
  EXPECT_EQ(t.rows(), all.before);

  SyncResult again = held->SyncOnce(t.env.ctx);
  EXPECT_FALSE(again.Err()) << again.Err()->Text();
  EXPECT_EQ(t.rows(), all.before);
  EXPECT_TRUE(tailTally(*held).empty());
}

TEST(CombatTally, AMarkOfOtherFirstBytesOrAnotherLogHoldsNothingBack) {
  TallyLog t;
  std::string text = gencombatlog::GenerateText(
      {.seed = 4, .bytes = 200 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  t.write(text);
  rowCount all = tallyRowsOf(text);
  const std::string head = record::Adler32Hex(text.substr(0, 64));
  struct Case {
    std::string name;
    state::TallyMark mark;
    size_t sent;  // the rows that go
  };
  // A mark of another name whose first bytes and size fit is the log's own, renamed: its rows
  // went. One that ends past the log's end, or of other first bytes, is another log's.
  const Case cases[] = {
      {"other first bytes", {"00000000", int64_t(text.size()), true, 1}, all.before},
      {"another log's", {head, int64_t(text.size()) + 1, true, 1}, all.before},
      {"the log's under another name", {head, int64_t(text.size()), true, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TallyLog u;
    u.write(text);
    state::State st = u.env.State("ACC1");
    st.MarkTally(c.name == "other first bytes" ? "WoWCombatLog-051826_210000.txt"
                                               : "WoWCombatLog-051826_200000.txt",
                 c.mark);
    ASSERT_TRUE(st.Save());
    auto app = u.open(true);
    ASSERT_FALSE(app->SyncOnce(u.env.ctx).Err());
    EXPECT_EQ(u.rows(), c.sent);
  }

  // A mark inside a line: the read cut there goes on past it, and the rows after the mark's
  // place are sent.
  size_t mid = text.find('\n', text.size() / 2) + 10;
  state::State st = t.env.State("ACC1");
  st.MarkTally("WoWCombatLog-051826_210000.txt",
               {record::Adler32Hex(text.substr(0, 64)), int64_t(mid), false, 1});
  ASSERT_TRUE(st.Save());
  auto app = t.open(true);
  ASSERT_FALSE(app->SyncOnce(t.env.ctx).Err());
  EXPECT_EQ(tailOffset(*app), int64_t(text.size()));
  EXPECT_GT(t.rows(), 0u);
  EXPECT_LT(t.rows(), all.before);
}

int64_t serverFigures(SyncEnv& env) {
  devserver::Stats s = env.server->Counts();
  return s.tally_damage + s.tally_healing;
}

const std::shared_ptr<detail::tallySource> kSource =
    std::make_shared<detail::tallySource>(detail::tallySource{"WoWCombatLog-1.txt", "0badf00d"});

// The character's cursor in ACC1's mark of kSource's log, as its state file holds it.
state::TallySpot cursorOf(SyncEnv& env, const std::string& me) {
  return detail::cursorOf(env.State("ACC1").CombatTally.at(kSource->file), me);
}
// The key of rows(me, n)[i].
std::string rowsKey(const std::string& me, int i) {
  const combatlog::TallyRow r = rows(me, i + 1)[size_t(i)];
  return state::TallyRowKey(me, r.Zone, r.Minute, r.GUID);
}

// A first upload of 5 rows of a character whose account is not known and 3 of one that is, all
// taken at one place: only the known one's go, and the mark moves past them all.
void sendBesideAnUnknownCharacter(TallyEnv& t, const std::string& unknown) {
  t.follow(kSource);
  t.keepTally(rows(unknown, 5), 100, false);
  t.keepTally(rows(kMe, 3), 100, false);
  ASSERT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Counts().tally_rows, 3u);
  EXPECT_EQ(cursorOf(t.env, kMe), (state::TallySpot{100, false, rowsKey(kMe, 2)}));
}

// Rows of a character whose account is not known yet wait, while the marks move on past them
// with the rows of a known one; once the character is learnt they go up all the same.
TEST(CombatTally, RowsOfACharacterLearntLaterStillGoUp) {
  TallyEnv t;
  const std::string later = "Player-4701-0000AAAA";
  sendBesideAnUnknownCharacter(t, later);

  auto accs = t.app->Accounts();
  {
    detail::engineLock l(t.core().engineMu);
    t.core().ids[later] = detail::identity{(*accs)[0].get(), "Al Aggra", "Horde", later};
  }
  ASSERT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Counts().tally_rows, 8u);
  EXPECT_TRUE(t.tally().empty());
}

// A run that never learns a character passes its rows with the account's mark but keeps them
// apart there; a later run that knows the character takes the same rows again and sends them,
// once, and a third sends nothing more.
TEST(CombatTally, RowsOfACharacterLearntInALaterRunGoUpOnce) {
  TallyEnv t;
  const std::string later = "Player-4701-0000AAAA";
  sendBesideAnUnknownCharacter(t, later);
  EXPECT_EQ(cursorOf(t.env, later), state::TallySpot{});  // none of its rows went

  auto accs = t.app->Accounts();
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE(run);
    {
      // The next run knows the character and takes the log's rows again at the same place.
      detail::engineLock l(t.core().engineMu);
      t.combat().tail.tally.clear();
      t.core().ids[later] = detail::identity{(*accs)[0].get(), "Al Aggra", "Horde", later};
    }
    t.keepTally(rows(later, 5), 100, false);
    t.keepTally(rows(kMe, 3), 100, false);
    ASSERT_TRUE(t.uploadCombatTally(t.env.ctx));
    EXPECT_EQ(t.env.server->Counts().tally_rows, 8u);
    EXPECT_TRUE(t.tally().empty());
    EXPECT_EQ(cursorOf(t.env, kMe), (state::TallySpot{100, false, rowsKey(kMe, 2)}));
    EXPECT_EQ(cursorOf(t.env, later), (state::TallySpot{100, false, rowsKey(later, 4)}));
  }
}

// A run that ended while a request of a kept-apart character's rows was out: the next one counts
// that request as sent, moving the character's spot, not the mark's place.
TEST(CombatTally, ARequestOutForAKeptApartCharacterCountsAsSent) {
  TallyEnv t;
  const std::string later = "Player-4701-0000AAAA";
  sendBesideAnUnknownCharacter(t, later);
  auto accs = t.app->Accounts();
  Account& acc = *(*accs)[0];
  {
    detail::engineLock l(t.core().engineMu);
    t.core().ids[later] = detail::identity{&acc, "Al Aggra", "Horde", later};
    ASSERT_TRUE(t.combat().noteTallySending(acc, *kSource, later, {100, false}, ""));
    EXPECT_TRUE(t.combat().tallyTurn(acc));
  }
  EXPECT_EQ(cursorOf(t.env, later), (state::TallySpot{100, false, ""}));
  EXPECT_EQ(cursorOf(t.env, kMe), (state::TallySpot{100, false, rowsKey(kMe, 2)}));
  EXPECT_FALSE(base::Exists(t.env.StatePath("ACC1") + ".tally-sending"));
  // Its rows, taken again, went with that request.
  {
    detail::engineLock l(t.core().engineMu);
    t.combat().tail.tally.clear();
  }
  t.keepTally(rows(later, 5), 100, false);
  ASSERT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Counts().tally_rows, 3u);
}

// Each accepted request moves the account's mark, within one take too: a run that ends after the
// first request of a long take (killed) leaves a mark by which the next run, taking the same rows
// at the same place, sends only the rest.
TEST(CombatTally, EachAcceptedRequestMovesTheMark) {
  TallyEnv t;
  t.follow(kSource);
  t.keepTally(rows(kMe, 12000), 100, false);
  t.env.Fault({.path = "/v1/combat-tally", .status = 0});
  t.env.Fault({.path = "/v1/combat-tally", .status = 503, .body = R"({"error":"down"})"});
  EXPECT_FALSE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Counts().tally_rows, 5000u);
  state::TallySpot cursor = cursorOf(t.env, kMe);
  EXPECT_EQ(cursor.Offset, 100);
  EXPECT_FALSE(cursor.Row.empty());

  // The next run: the same rows taken at the same place.
  {
    detail::engineLock l(t.core().engineMu);
    t.combat().tail.tally.clear();
  }
  t.keepTally(rows(kMe, 12000), 100, false);
  ASSERT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Counts().tally_rows, 12000u);
  cursor = cursorOf(t.env, kMe);
  EXPECT_EQ(cursor.Offset, 100);
  EXPECT_EQ(cursor.Row, rowsKey(kMe, 11999));  // the last row's key
}

// A request that went out whole but whose answer was lost (cut short) may have been added up by
// the server: its rows count as sent and never go again; one the server plainly refused goes
// again.
TEST(CombatTally, ARequestWhoseAnswerWasLostCountsAsSent) {
  TallyEnv t;
  t.follow(kSource);
  t.keepTally(rows(kMe, 30), 100, false);
  t.env.Fault({.path = "/v1/combat-tally", .truncate = 10});
  EXPECT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Counts().tally_rows, 30u);
  EXPECT_TRUE(t.tally().empty());
  EXPECT_TRUE(t.env.sink->Has({"the server's answer was lost", "rows=30"}));
  EXPECT_EQ(cursorOf(t.env, kMe).Offset, 100);

  t.keepTally(rows(kMe, 30), 100, false);
  EXPECT_TRUE(t.uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 1);
  EXPECT_EQ(t.env.server->Counts().tally_rows, 30u);
}

// A run beside another over a growing log: the tray follows the log written in three steps and a
// -once run goes between, after the second; and a tray that read further than a -once run before
// it could send. The server adds up each minute once (a minute split by the -once run's stop goes
// up in two rows).
TEST(CombatTally, ARunBesideTheTrayCountsEachMinuteOnce) {
  std::string text = gencombatlog::GenerateText(
      {.seed = 7, .bytes = 900 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  const size_t third = text.find('\n', text.size() / 3) + 1;
  const size_t twoThirds = text.find('\n', 2 * text.size() / 3) + 1;
  const std::string_view all(text);
  for (int tray_first : {0, 1}) {
    SCOPED_TRACE(tray_first ? "the tray reads the second third first" : "the -once run first");
    TallyLog t;
    t.write(all.substr(0, third));
    auto tray = t.open(false);
    ASSERT_FALSE(tray->SyncOnce(t.env.ctx).Err());
    t.write(all.substr(third, twoThirds - third), true);
    if (tray_first) {
      // The tray reads the second third but its upload is refused: its rows wait.
      t.env.Fault({.path = "/v1/combat-tally", .status = 503, .body = R"({"error":"down"})"});
      EXPECT_TRUE(tray->SyncOnce(t.env.ctx).Err());
    }
    {
      auto once = t.open(true);
      ASSERT_FALSE(once->SyncOnce(t.env.ctx).Err());
    }
    t.write(all.substr(twoThirds), true);
    for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(tray->SyncOnce(t.env.ctx).Err());
    testkit::combatOf(*tray).saveMarksAtStop();
    EXPECT_EQ(serverFigures(t.env), tallyRowsOf(text, {twoThirds}).figures);
  }
}

// Two runs that read a growing log by turns, each sending what it read: whoever reads past a
// place the other marked without taking rows there reads the log again, so nothing goes twice.
TEST(CombatTally, TwoRunsReadingByTurnsSendEachMinuteOnce) {
  std::string text = gencombatlog::GenerateText(
      {.seed = 8, .bytes = 900 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  TallyLog t;
  auto one = t.open(false, 100 << 10), two = t.open(false, 170 << 10);
  const std::string_view all(text);
  size_t written = 0;
  for (int step = 1; step <= 6; ++step) {
    size_t to = step == 6 ? text.size() : text.find('\n', step * text.size() / 6) + 1;
    t.write(all.substr(written, to - written), written > 0);
    written = to;
    ASSERT_FALSE(one->SyncOnce(t.env.ctx).Err());
    ASSERT_FALSE(two->SyncOnce(t.env.ctx).Err());
  }
  for (int pass = 0; pass < 20; ++pass) {
    ASSERT_FALSE(one->SyncOnce(t.env.ctx).Err());
    ASSERT_FALSE(two->SyncOnce(t.env.ctx).Err());
  }
  testkit::combatOf(*one).saveMarksAtStop();
  testkit::combatOf(*two).saveMarksAtStop();
  EXPECT_EQ(serverFigures(t.env), tallyRowsOf(text).figuresBefore);
  // The minutes open at the end go once the game starts a newer log.
  t.newer();
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_FALSE(one->SyncOnce(t.env.ctx).Err());
    ASSERT_FALSE(two->SyncOnce(t.env.ctx).Err());
  }
  EXPECT_EQ(serverFigures(t.env), tallyRowsOf(text).figures);
}

// The note of a request a run left on the wire, beside the account's state.
std::string sendingNote(SyncEnv& env) { return env.StatePath("ACC1") + ".tally-sending"; }
void writeNote(SyncEnv& env, const std::string& text) {
  ASSERT_TRUE(base::MakeDirs(base::DirName(sendingNote(env))));
  std::ofstream(sendingNote(env), std::ios::trunc | std::ios::binary) << text;
}
// The files a note was kept aside as.
std::vector<std::string> notesKeptAside(SyncEnv& env) {
  std::vector<std::string> out;
  const std::string prefix = sendingNote(env) + ".corrupt-";
  for (const auto& e : std::filesystem::directory_iterator(base::DirName(sendingNote(env))))
    if (e.path().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

// What a run does with the note a run before it left: a note that names a place the log has, as
// this program writes one, counts its request as sent; one that doesn't parse (whatever it holds,
// or where it names a place past the end of the log it names) is kept aside and its request
// counts as not sent, so that the log's rows all go. The server ends with every row of the log
// once, but those of a request a note shows sent.
TEST(CombatTally, ANoteOfARequestOnTheWireCountsOnlyWhenItReads) {
  const std::string text = gencombatlog::GenerateText(
      {.seed = 9, .bytes = 200 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  const rowCount all = tallyRowsOf(text);
  ASSERT_GT(all.before, 50u);
  ASSERT_GT(all.last, 0u);
  const std::string log = "WoWCombatLog-051826_210000.txt";
  const std::string head = record::Adler32Hex(text.substr(0, 64));
  const std::string size = std::to_string(text.size());
  // The request of a run that read the whole log and sent the rows it had taken there, but
  // not those of the minutes still open at its end.
  const std::string went = log + "\n" + head + "\n" + size + "\n0\n\n";
  enum Outcome { kTaken, kAside };
  struct Case {
    std::string name;
    std::string note;
    Outcome outcome;
    bool countsSent = false;  // the request's rows count as sent
  };
  const Case cases[] = {
      {"a request that went", went, kTaken, true},
      {"at the largest offset", log + "\n" + head + "\n9223372036854775807\n1\n\n", kAside},
      {"a byte past the log's end",
       log + "\n" + head + "\n" + std::to_string(text.size() + 1) + "\n0\n\n", kAside},
      {"a negative offset", log + "\n" + head + "\n-1\n0\n\n", kAside},
      {"an offset past 2^63", log + "\n" + head + "\n9223372036854775808\n1\n\n", kAside},
      {"an offset in hexadecimal", log + "\n" + head + "\n0x10\n0\n\n", kAside},
      {"an offset with a sign", log + "\n" + head + "\n+10\n0\n\n", kAside},
      {"flushed neither 0 nor 1", log + "\n" + head + "\n" + size + "\n2\n\n", kAside},
      {"a log's name with a slash", "../Logs/" + log + "\n" + head + "\n" + size + "\n0\n\n",
       kAside},
      {"no log's name", "\n" + head + "\n" + size + "\n0\n\n", kAside},
      {"no checksum", log + "\n\n" + size + "\n0\n\n", kAside},
      {"an empty character line", went + "\n", kAside},
      {"cut short in its offset", went.substr(0, log.size() + head.size() + 4), kAside},
      {"cut short after four lines", log + "\n" + head + "\n" + size + "\n0\n", kAside},
      {"its character line cut short", went + kMe.substr(0, 12), kAside},
      {"seven lines", went + kMe + "\n" + kMe + "\n", kAside},
      {"empty", "", kAside},
      {"a line of words", "not a note at all\n", kAside},
      {"binary bytes", std::string("\0\x01\xff\xfe\n\n\n\n\n", 9), kAside},
      {"larger than any note", std::string(100 << 10, '\n'), kAside},
      // The mark of a log that is not there holds nothing back: no size to hold its offset to.
      {"a log that is gone",
       "WoWCombatLog-010126_000000.txt\n" + head + "\n9223372036854775807\n1\n\n", kTaken},
      {"another log of the same name", log + "\n00000000\n9223372036854775807\n1\n\n", kTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TallyLog t;
    t.write(text);
    writeNote(t.env, c.note);
    for (int run = 0; run < 2; ++run) {  // a second run sends nothing more
      auto app = t.open(true);
      SyncResult r = app->SyncOnce(t.env.ctx);
      ASSERT_FALSE(r.Err()) << r.Err()->Text();
      EXPECT_EQ(t.rows(), c.countsSent ? 0 : all.before) << "run " << run;
      EXPECT_EQ(serverFigures(t.env), c.countsSent ? 0 : all.figuresBefore) << "run " << run;
    }
    // The minutes still open at the end go once a newer log closes them.
    t.newer();
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(t.rows(), (c.countsSent ? 0 : all.before) + all.last);
    EXPECT_EQ(serverFigures(t.env), c.countsSent ? all.figures - all.figuresBefore : all.figures);
    EXPECT_FALSE(base::Exists(sendingNote(t.env)));
    const std::vector<std::string> aside = notesKeptAside(t.env);
    const bool taken = t.env.sink->Has(
        {"combat tally: a run ended while a request was out; its rows count as sent"});
    if (c.outcome == kTaken) {
      EXPECT_TRUE(taken);
      EXPECT_TRUE(aside.empty());
      continue;
    }
    EXPECT_FALSE(taken);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*base::ReadFile(aside[0], 1 << 20), c.note);
    EXPECT_TRUE(
        t.env.sink->Has({"level=WARN", "the note of a request left on the wire doesn't read",
                         "\"kept as\"=" + aside[0]}))
        << t.env.sink->Text();
  }
}

// A note that is there but can't be read may stand for a request that went: the account's rows
// wait, pass after pass, with the reason said, until it can be read; then its request counts as
// sent and the rest of the log's rows go.
void aNoteThatCantBeReadHoldsTheRowsBack(const std::function<void(const std::string&)>& spoil,
                                         const std::function<void(const std::string&)>& mend) {
  const std::string text = gencombatlog::GenerateText(
      {.seed = 10, .bytes = 200 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  const rowCount all = tallyRowsOf(text);
  ASSERT_GT(all.before, 50u);
  ASSERT_GT(all.last, 0u);
  TallyLog t;
  t.write(text);
  // The request of a run that sent the rows it had taken at the log's end.
  writeNote(t.env, "WoWCombatLog-051826_210000.txt\n" + record::Adler32Hex(text.substr(0, 64)) +
                       "\n" + std::to_string(text.size()) + "\n0\n\n");
  spoil(sendingNote(t.env));
  auto app = t.open(false);
  for (int pass = 0; pass < 2; ++pass) {
    SyncResult r = app->SyncOnce(t.env.ctx);
    ASSERT_TRUE(r.Err());
    EXPECT_NE(r.Err()->Text().find("combat tally of account ACC1: the note of a request left on "
                                   "the wire can't be read: "),
              std::string::npos)
        << r.Err()->Text();
    EXPECT_NE(r.Err()->Text().find(sendingNote(t.env)), std::string::npos) << r.Err()->Text();
    EXPECT_EQ(t.rows(), 0u);
    EXPECT_EQ(tailTally(*app).size(), all.before);
  }
  EXPECT_TRUE(notesKeptAside(t.env).empty());
  mend(sendingNote(t.env));
  SyncResult r = app->SyncOnce(t.env.ctx);
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(t.rows(), 0u);
  EXPECT_FALSE(base::Exists(sendingNote(t.env)));
  // The rest of the log's rows: those of the minutes open at its end, once a newer log closes
  // them.
  t.newer();
  for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(app->SyncOnce(t.env.ctx).Err());
  EXPECT_EQ(t.rows(), all.last);
  EXPECT_EQ(serverFigures(t.env), all.figures - all.figuresBefore);
}

TEST(CombatTally, ANoteWithAFolderInItsPlaceHoldsTheRowsBack) {
  std::string kept;
  aNoteThatCantBeReadHoldsTheRowsBack(
      [&](const std::string& note) {
        kept = *base::ReadFile(note, 1 << 10);
        ASSERT_EQ(::unlink(note.c_str()), 0);
        ASSERT_EQ(::mkdir(note.c_str(), 0700), 0);
      },
      [&](const std::string& note) {
        ASSERT_EQ(::rmdir(note.c_str()), 0);
        std::ofstream(note, std::ios::binary) << kept;
      });
}

TEST(CombatTally, ANoteThisUserMayNotReadHoldsTheRowsBack) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of any mode";
  aNoteThatCantBeReadHoldsTheRowsBack(
      [](const std::string& note) { ASSERT_EQ(::chmod(note.c_str(), 0), 0); },
      [](const std::string& note) { ASSERT_EQ(::chmod(note.c_str(), 0600), 0); });
}

// How often the log holds a line with all of the words.
size_t linesWith(SyncEnv& env, std::vector<std::string> words) {
  size_t n = 0;
  const std::string all = env.sink->Text();
  for (std::string_view text = all; !text.empty();) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (std::all_of(words.begin(), words.end(),
                    [&](const std::string& w) { return line.find(w) != std::string_view::npos; }))
      n++;
    text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  }
  return n;
}

const std::string kLogName = "WoWCombatLog-051826_210000.txt";

// Rows that had to be dropped unsent (past the bound of the rows collected, or not sent within two
// hours) stay in the log: the mark stays before them, and once the server answers again the log is
// read again for them, so every row goes up once, in the run that dropped them or in a later one.
TEST(CombatTally, RowsDroppedUnsentInAnOutageGoOnceTheServerAnswers) {
  const std::string text = gencombatlog::GenerateText(
      {.seed = 11, .bytes = 300 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  const rowCount all = tallyRowsOf(text);
  ASSERT_GT(all.before, 100u);
  enum Drop { kBound, kWait };
  for (Drop drop : {kBound, kWait})
    for (bool sameRun : {true, false}) {
      SCOPED_TRACE(std::string(drop == kBound ? "bound" : "2 h wait") +
                   (sameRun ? ", the same run" : ", a later run"));
      TallyLog t;
      t.write(text);
      t.env.Fault({.path = "/v1/combat-tally",
                   .status = 503,
                   .body = R"({"error":"down"})",
                   .times = int(devserver::kMaxFaults)});
      {
        auto app = t.open(false, 32 << 10);
        if (drop == kBound) {
          detail::engineLock l(testkit::coreOf(*app).engineMu);
          // A few readings again of the log: each takes as many rows as the bound holds.
          testkit::combatOf(*app).tail.maxTally = all.before / 3;
        }
        for (int pass = 0; pass < 40 && tailOffset(*app) < int64_t(text.size()); ++pass)
          (void)app->SyncOnce(t.env.ctx);
        ASSERT_EQ(tailOffset(*app), int64_t(text.size()));
        if (drop == kWait) {
          t.env.clock.Advance(detail::kTallyWait + std::chrono::minutes(1));
          (void)app->SyncOnce(t.env.ctx);
        }
        EXPECT_EQ(t.rows(), 0u);
        EXPECT_EQ(linesWith(t.env, {"level=WARN",
                                    drop == kBound ? "the log is read again for them once the "
                                                     "rows before them went"
                                                   : "combat tally rows not sent within 2 hours",
                                    "file=" + kLogName}),
                  1u)
            << t.env.sink->Text();
        // The mark never passed a row that did not go.
        state::State st = t.env.State("ACC1");
        auto mark = st.CombatTally.find(kLogName);
        EXPECT_TRUE(mark == st.CombatTally.end() ||
                    !detail::markFinished(mark->second, text.size(), mineOf(kMe)));
        t.env.server->ClearFaults();
        if (sameRun) {
          for (int pass = 0; pass < 400; ++pass) {
            ASSERT_FALSE(app->SyncOnce(t.env.ctx).Err());
            detail::engineLock l(testkit::coreOf(*app).engineMu);
            const detail::logTail& tail = testkit::combatOf(*app).tail;
            if (tail.gaps.empty() && tail.tally.empty() && tail.offset == int64_t(text.size()))
              break;
          }
          testkit::combatOf(*app).saveMarksAtStop();
        }
      }
      if (!sameRun) {
        auto app = t.open(true);
        SyncResult r = app->SyncOnce(t.env.ctx);
        ASSERT_FALSE(r.Err()) << r.Err()->Text();
      }
      EXPECT_EQ(serverFigures(t.env), all.figuresBefore);
      EXPECT_EQ(t.rows(), all.before);
      // A newer log closes the minutes still open; nothing more goes after them, and the log
      // now counts as finished.
      t.newer();
      for (int run = 0; run < 2; ++run) {
        auto again = t.open(true);
        ASSERT_FALSE(again->SyncOnce(t.env.ctx).Err());
        EXPECT_EQ(serverFigures(t.env), all.figures);
      }
      EXPECT_TRUE(t.finished());
    }
}

// A log is known by its first bytes and size, not its name: renamed between runs, or while the
// tray follows it, its rows don't go a second time, and those not sent yet go once.
TEST(CombatTally, ARenamedLogSendsNoRowTwice) {
  const std::string text = gencombatlog::GenerateText(
      {.seed = 12, .bytes = 300 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  const size_t half = text.find('\n', text.size() / 2) + 1;
  // A stop closes no minute: the rows are those of the whole log read in one go.
  const rowCount all = tallyRowsOf(text);
  {
    SCOPED_TRACE("between runs");
    TallyLog t;
    t.write(std::string_view(text).substr(0, half));
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    const int64_t sent = serverFigures(t.env);
    const std::string renamed = base::DirName(t.path) + "/WoWCombatLog-raid-MC.txt";
    ASSERT_EQ(::rename(t.path.c_str(), renamed.c_str()), 0);
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(serverFigures(t.env), sent);
    EXPECT_TRUE(
        t.env.sink->Has({"a log known under another name", "file=WoWCombatLog-raid-MC.txt"}));
    // Written on under its new name: the rest goes once.
    std::ofstream(renamed, std::ios::app | std::ios::binary) << std::string_view(text).substr(half);
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(serverFigures(t.env), all.figuresBefore);
  }
  {
    SCOPED_TRACE("while the tray follows it");
    TallyLog t;
    t.write(std::string_view(text).substr(0, half));
    auto app = t.open(false, 32 << 10);
    t.env.Fault({.path = "/v1/combat-tally", .status = 503, .body = R"({"error":"down"})"});
    for (int pass = 0; pass < 3; ++pass) (void)app->SyncOnce(t.env.ctx);  // rows wait in memory
    const std::string renamed = base::DirName(t.path) + "/WoWCombatLog-raid-MC.txt";
    ASSERT_EQ(::rename(t.path.c_str(), renamed.c_str()), 0);
    std::ofstream(renamed, std::ios::app | std::ios::binary) << std::string_view(text).substr(half);
    for (int pass = 0; pass < 40; ++pass) ASSERT_FALSE(app->SyncOnce(t.env.ctx).Err());
    testkit::combatOf(*app).saveMarksAtStop();
    EXPECT_EQ(serverFigures(t.env), all.figuresBefore);
    EXPECT_TRUE(t.env.sink->Has({"the followed log was renamed"}));
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(serverFigures(t.env), all.figuresBefore);
  }
}

// Marks that can't be taken as they stand: a mark that doesn't read is dropped alone and its log
// counts as sent to its end; a whole state that can't be read counts the logs there as sent; a
// mark past the log's end is of a log that shrank, which counts as sent to its end. No row goes
// twice, the records the state shows sent don't go again, and the rows written after go once.
TEST(CombatTally, DamagedMarksSendNoRowTwice) {
  const std::string text = gencombatlog::GenerateText(
      {.seed = 13, .bytes = 300 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  const size_t half = text.find('\n', text.size() / 2) + 1;
  // Counted as sent to its end, the log's open minutes close there: the rows closed up to there
  // count as sent (those of the minutes open then never go), the rest go once. Its end while the
  // game writes a line is where that line begins. A flush point inside a line (an older
  // program's, set at a log's size) is none: the tail reads on past it, and every row goes once.
  const rowCount all = tallyRowsOf(text, {half});
  const rowCount part = tallyRowsOf(std::string_view(text).substr(0, half));
  const int64_t afterHalf = all.figuresBefore - part.figures;
  struct Case {
    std::string name;
    std::function<std::string(std::string)> spoil;  // the state file's text
    std::string warn;                               // none: nothing to say
    bool recordsAgain = false;
    bool midLine = false;  // the game is writing a line when the state is found so
    bool counted = true;   // the minutes open at the half count as sent
  };
  auto replaceOffset = [](std::string json, const std::string& with) {
    const size_t key = json.find("\"offset\"");
    EXPECT_NE(key, std::string::npos) << json;
    const size_t at = json.find(':', key) + 1;
    const size_t end = json.find_first_of(",}\n", at);
    return json.replace(at, end - at, with);
  };
  // A flush point another reader set inside a line (an older program's, set at the log's size).
  auto addFlush = [](std::string json, size_t at) {
    const std::string key = "\"WoWCombatLog-051826_210000.txt\": {";
    const size_t k = json.find(key);
    EXPECT_NE(k, std::string::npos) << json;
    return json.insert(k + key.size(), "\"flushes\": [" + std::to_string(at) + "], ");
  };
  const Case cases[] = {
      {"an offset of the wrong type", [&](std::string j) { return replaceOffset(j, "\"abc\""); },
       "combat tally mark unreadable; dropped, and its log's rows count as sent"},
      {"a negative offset", [&](std::string j) { return replaceOffset(j, "-5"); },
       "combat tally mark unreadable; dropped, and its log's rows count as sent"},
      {"an offset past the 64-bit range",
       [&](std::string j) { return replaceOffset(j, "99999999999999999999"); },
       "combat tally mark unreadable; dropped, and its log's rows count as sent"},
      {"an offset past the log's end",
       [&](std::string j) { return replaceOffset(j, std::to_string(half + 5000)); },
       "the log is shorter than its mark"},
      {"a state that doesn't read", [](std::string) { return std::string("{\"sent\": ["); },
       "account state unreadable; starting it afresh", true},
      {"an offset of the wrong type while the game writes a line",
       [&](std::string j) { return replaceOffset(j, "\"abc\""); },
       "combat tally mark unreadable; dropped, and its log's rows count as sent", false, true},
      // No flush point after all: every row goes once.
      {"a flush point inside a line", [&](std::string j) { return addFlush(j, half - 7); }, "",
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TallyLog t;
    t.write(std::string_view(text).substr(0, half));
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    const int64_t sent = serverFigures(t.env);
    const size_t records = t.env.server->Counts().records;
    ASSERT_GT(records, 0u);
    const std::string statePath = t.env.StatePath("ACC1");
    std::string json = *base::ReadFile(statePath, 1 << 24);
    std::ofstream(statePath, std::ios::trunc | std::ios::binary) << c.spoil(json);
    const size_t partial = c.midLine ? 20 : 0;
    t.write(std::string_view(text).substr(half, partial), true);
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(serverFigures(t.env), sent);
    if (!c.warn.empty()) {
      EXPECT_TRUE(t.env.sink->Has({"level=WARN", c.warn}) || t.env.sink->Has({c.warn}))
          << t.env.sink->Text();
    }
    if (!c.recordsAgain) {
      EXPECT_EQ(t.env.server->Counts().records, records);
    }
    // The game writes on: the new rows go once.
    t.write(std::string_view(text).substr(half + partial), true);
    const int64_t want = c.counted ? sent + afterHalf : all.figuresBefore;
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(serverFigures(t.env), want);
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(serverFigures(t.env), want);
  }
}

// A log cut shorter and then written on (its first bytes the same): what it held when the rows
// went counts as sent (its open minutes closed where the new lines begin), the lines written since
// (stamped after the mark was set) go once, whether a later run or the tray following it finds it
// so.
TEST(CombatTally, ALogCutShorterAndWrittenOnSendsItsNewRowsOnce) {
  const std::string text = gencombatlog::GenerateText(
      {.seed = 14, .bytes = 300 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  auto lineStart = [&](size_t at) { return text.find('\n', at) + 1; };
  const size_t first = lineStart(text.size() * 2 / 3), cut = lineStart(text.size() / 3),
               resume = lineStart(text.size() * 5 / 6);
  const std::string before = text.substr(0, first);
  const std::string after = text.substr(0, cut) + text.substr(resume);
  ASSERT_LT(after.size(), before.size());
  // The clock when the first part went: just after its last line.
  const std::string_view lastLine =
      std::string_view(before).substr(before.rfind('\n', before.size() - 2) + 1);
  const base::WallTime sentAt = *combatlog::LineTime(lastLine) + std::chrono::seconds(2);
  ASSERT_GT(*combatlog::LineTime(std::string_view(text).substr(resume)),
            sentAt + std::chrono::seconds(2));
  // The minutes open at the end of what it holds now wait for a newer log.
  const int64_t newRows =
      tallyRowsOf(after, {cut}).figuresBefore - tallyRowsOf(after.substr(0, cut)).figures;
  ASSERT_GT(newRows, 0);
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "the tray following it" : "a later run");
    TallyLog t;
    t.env.clock.SetWall(sentAt);
    t.write(before);
    int64_t sent = 0;
    if (!tray) {
      ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
      sent = serverFigures(t.env);
      EXPECT_EQ(sent, tallyRowsOf(before).figuresBefore);
      t.write(after);
      ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    } else {
      auto app = t.open(false, 32 << 10);
      for (int pass = 0; pass < 20; ++pass) ASSERT_FALSE(app->SyncOnce(t.env.ctx).Err());
      sent = serverFigures(t.env);
      EXPECT_EQ(sent, tallyRowsOf(before).figuresBefore);
      t.env.clock.Advance(std::chrono::seconds(1));
      t.write(after);
      for (int pass = 0; pass < 20; ++pass) ASSERT_FALSE(app->SyncOnce(t.env.ctx).Err());
      testkit::combatOf(*app).saveMarksAtStop();
    }
    EXPECT_EQ(serverFigures(t.env), sent + newRows);
    EXPECT_TRUE(t.env.sink->Has(
        {"the log is shorter than its mark", "\"new from\"=" + std::to_string(cut)}))
        << t.env.sink->Text();
    ASSERT_FALSE(t.open(true)->SyncOnce(t.env.ctx).Err());
    EXPECT_EQ(serverFigures(t.env), sent + newRows);
  }
}

// Through an outage the followed log is left for a newer one, which then goes: the old log is
// followed again from its start, and the rows it made before wait once, not twice, when the server
// answers again.
TEST(CombatTally, ALogLeftAndFollowedAgainInAnOutageSendsEachRowOnce) {
  const std::string text = gencombatlog::GenerateText(
      {.seed = 12, .bytes = 200 << 10, .meGUID = kMe, .meName = "Bob-Aggra"});
  const rowCount all = tallyRowsOf(text);
  ASSERT_GT(all.before, 20u);
  TallyLog t;
  t.write(text);
  t.env.Fault({.path = "/v1/combat-tally",
               .status = 503,
               .body = R"({"error":"down"})",
               .times = int(devserver::kMaxFaults)});
  auto app = t.open(false);
  for (int pass = 0; pass < 3; ++pass) (void)app->SyncOnce(t.env.ctx);
  ASSERT_EQ(tailOffset(*app), int64_t(text.size()));
  t.newer();
  for (int pass = 0; pass < 3; ++pass) (void)app->SyncOnce(t.env.ctx);
  ASSERT_EQ(::unlink((base::DirName(t.path) + "/WoWCombatLog-051826_230000.txt").c_str()), 0);
  for (int pass = 0; pass < 3; ++pass) (void)app->SyncOnce(t.env.ctx);
  EXPECT_EQ(t.rows(), 0u);
  EXPECT_EQ(tailTally(*app).size(), all.before + all.last);  // each row waits once
  t.env.server->ClearFaults();
  for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(app->SyncOnce(t.env.ctx).Err());
  EXPECT_EQ(t.rows(), all.before + all.last);
  EXPECT_EQ(serverFigures(t.env), all.figures);
}

}  // namespace
}  // namespace ostrel::desktop
