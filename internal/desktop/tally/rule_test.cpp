#include "internal/desktop/tally/rule.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/combatlog/testlines.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/tail_internal.h"
#include "tools/gen-combatlog/generate.h"

namespace ostrel::desktop {
namespace {

using namespace combatlog::testlines;

const Who kBob{"Player-4701-0A1B2C3D", "Bob-Aggra", kMeFlags};
const Who kFoe{"Player-4701-0F000001", "Grub-Stonemaul", kEnemyFlags};
const Who kFoe2{"Player-4701-0F000002", "Brak-Stonemaul", kEnemyFlags};
const Who kAlly{"Player-4701-0A000001", "Tam-Aggra", kAllyFlags};

// A row as a reader made it: its key (place and row key) and its figures.
struct keyed {
  detail::tallyPlace at;
  std::string key;
  std::string name;
  int64_t damage = 0, healing = 0;
  bool friendly = false;
  bool operator==(const keyed&) const = default;
  bool operator<(const keyed& o) const { return std::tie(at, key) < std::tie(o.at, o.key); }
};
std::ostream& operator<<(std::ostream& o, const keyed& r) {
  return o << r.at.first << (r.at.second ? "f " : " ") << r.key << " " << r.damage << "/"
           << r.healing;
}

// A reader of a log file as the tail reads one: from its start, at most `chunk` bytes a read,
// each read ending at the next flush point, where the open minutes are closed.
class reader {
 public:
  reader(std::string path, int64_t chunk, std::vector<int64_t> flushes = {})
      : path_(std::move(path)), chunk_(chunk), flushes_(std::move(flushes)) {}

  // Reads on until the file's end (or `upTo`).
  void readOn(int64_t upTo = INT64_MAX) {
    detail::engineLock l(mu_);
    for (;;) {
      detail::logFile f(path_);
      ASSERT_TRUE(f.ok());
      const int64_t end = std::min(f.size(), upTo);
      if (t_.offset >= end) return;
      int64_t want = std::min(end - t_.offset, chunk_);
      auto next = std::upper_bound(flushes_.begin(), flushes_.end(), t_.offset);
      if (next != flushes_.end() && *next - t_.offset <= want) want = *next - t_.offset;
      detail::readResult r = t_.reader.read(
          f.fd(), t_, {.most = want, .line = size_t(std::max<int64_t>(chunk_, 4096)), .step = 1024},
          [&](std::string_view lines, int64_t at) REQUIRES(detail::theEngine) {
            t_.feed(lines, log_, at, sink());
            return true;
          });
      ASSERT_GT(r.consumed, 0);
      if (std::binary_search(flushes_.begin(), flushes_.end(), t_.offset))
        t_.maker.flush(t_.parser, t_.offset, sink());
    }
  }
  // Closes the open minutes where it stands (its log replaced by a newer one).
  void flushHere() {
    detail::engineLock l(mu_);
    t_.maker.flush(t_.parser, t_.offset, sink());
  }
  int64_t offset() {
    detail::engineLock l(mu_);
    return t_.offset;
  }
  std::vector<keyed> rows;

 private:
  std::function<combatlog::Parser::TallyTaker(detail::tallyPlace)> sink() {
    return [this](detail::tallyPlace at) {
      auto me = std::make_shared<std::pair<std::string, std::string>>();
      return combatlog::Parser::TallyTaker{
          .count = [](size_t) {},
          .take =
              [this, at, me](combatlog::TallyRow&& r) {
                rows.push_back({at, state::TallyRowKey(me->first, me->second, r.Minute, r.GUID),
                                r.Name, r.Damage, r.Healing, r.Friendly});
              },
          .where = [me](const std::string& m, const std::string& z) { *me = {m, z}; }};
    };
  }
  std::string path_;
  int64_t chunk_;
  std::vector<int64_t> flushes_;
  base::Mutex mu_;  // no App here: it stands for the engine lock the tail is read under
  detail::logTail t_;
  base::Logger log_{std::make_shared<base::CaptureSink>()};
};

struct logFileFixture {
  explicit logFileFixture(const std::string& text) {
    path = ::testing::TempDir() + "/rule-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(n++) + ".txt";
    write(text);
  }
  void write(std::string_view text, bool append = false) {
    std::ofstream(path,
                  append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary)
        << text;
  }
  std::string path;
  static inline int n = 0;
};

std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// A few minutes of fighting that also goes back in time (a minute's parts after a later minute,
// a row of an old minute), in a text small enough to read in chunks of every size.
std::string smallLog() {
  std::vector<std::string> ls{version(0), zoneChange(0, "Elwynn Forest"),
                              spellEvent(0, "SPELL_AURA_APPLIED", kBob, kBob, "Stealth")};
  for (int m = 0; m < 4; m++) {
    ls.push_back(spellDamage(m * 60000 + 1000, kFoe, kBob, 500 + m));
    ls.push_back(spellDamage(m * 60000 + 2000, kBob, kFoe, 10 + m));
    ls.push_back(heal(m * 60000 + 2500, kAlly, kBob, 300));
    ls.push_back(zoneChange(m * 60000 + 3000, m % 2 ? "Elwynn Forest" : "Duskwood"));
  }
  ls.push_back(spellDamage(60000 + 5000, kFoe2, kBob, 4));
  ls.push_back(spellDamage(120000 + 5000, kBob, kFoe2, 7));
  ls.push_back(spellDamage(4 * 60000 + 1000, kFoe2, kBob, 5));
  ls.push_back(spellDamage(5 * 60000 + 1000, kFoe2, kBob, 6));
  return lines(ls);
}

std::string bigLog() {
  return gencombatlog::GenerateText(
      {.seed = 11, .bytes = 600 << 10, .meGUID = kBob.guid, .meName = kBob.name});
}

// The line end nearest after the fraction of the text.
int64_t lineEndAt(const std::string& text, double part) {
  return int64_t(text.find('\n', size_t(double(text.size()) * part)) + 1);
}

// Places never go back, and no two rows share a key.
void expectInPlaceOrder(const std::vector<keyed>& rows) {
  std::set<std::pair<detail::tallyPlace, std::string>> keys;
  for (size_t i = 0; i < rows.size(); i++) {
    if (i > 0) {
      ASSERT_LE(rows[i - 1].at, rows[i].at) << i << rows[i];
    }
    ASSERT_TRUE(keys.emplace(rows[i].at, rows[i].key).second) << i << rows[i];
  }
}

// The rows a log makes depend on its bytes and its flush points alone: read in one go, in chunks
// of any size (every size for a small log), with or without flush points, the same rows with the
// same keys, their places in log order.
TEST(TallyRule, RowsAreTheLogsWhateverTheReads) {
  for (const std::string& text : {smallLog(), bigLog()}) {
    const bool small = text.size() < 10000;
    SCOPED_TRACE(small ? "small" : "generated");
    logFileFixture f(text);
    for (std::vector<int64_t> flushes :
         {std::vector<int64_t>{}, std::vector<int64_t>{lineEndAt(text, 0.4)},
          std::vector<int64_t>{lineEndAt(text, 0.3), lineEndAt(text, 0.7)}}) {
      SCOPED_TRACE(flushes.size());
      reader whole(f.path, INT64_MAX, flushes);
      whole.readOn();
      ASSERT_GT(whole.rows.size(), small ? 8u : 200u);
      expectInPlaceOrder(whole.rows);
      std::vector<int64_t> chunks;
      if (small) {
        // Each size from the longest line on: a read holds one line at least.
        size_t longest = 0;
        for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
          longest = std::max(longest, nl + 1 - pos);
        for (int64_t c = int64_t(longest); c <= int64_t(text.size()); c += 1) chunks.push_back(c);
      } else {
        chunks = {4096, 4096 + 7, 65536 + 13, 200000};
      }
      for (int64_t chunk : chunks) {
        reader r(f.path, chunk, flushes);
        r.readOn();
        ASSERT_EQ(r.rows, whole.rows) << "chunk " << chunk;
      }
    }
  }
}

// A reader that stops and one that starts on the log from its beginning: the rows after the
// first one's last key are exactly the rest of the log's rows, whichever the stop. Two readers
// reading a growing log by turns make the same rows.
TEST(TallyRule, AStopAndTwoReadersByTurnsMakeTheSameRows) {
  const std::string text = bigLog();
  logFileFixture f(text);
  reader whole(f.path, INT64_MAX);
  whole.readOn();
  for (double at : {0.1, 0.5, 0.93}) {
    SCOPED_TRACE(at);
    reader first(f.path, 64 << 10);
    first.readOn(lineEndAt(text, at));
    ASSERT_FALSE(first.rows.empty());
    const keyed cursor = first.rows.back();
    reader next(f.path, 100 << 10);
    next.readOn();
    std::vector<keyed> both = first.rows;
    for (const keyed& r : next.rows)
      if (cursor < r) both.push_back(r);
    EXPECT_EQ(both, whole.rows);
  }

  logFileFixture growing("");
  reader one(growing.path, 50 << 10), two(growing.path, 170 << 10);
  int64_t written = 0;
  for (int step = 1; step <= 7; ++step) {
    const int64_t to = step == 7 ? int64_t(text.size()) : lineEndAt(text, step / 7.0);
    growing.write(std::string_view(text).substr(size_t(written), size_t(to - written)), true);
    written = to;
    one.readOn();
    if (step % 2 == 0) two.readOn();
  }
  two.readOn();
  EXPECT_EQ(one.rows, whole.rows);
  EXPECT_EQ(two.rows, whole.rows);
}

// A flush point one reader added (its log replaced by a newer one): a reader standing there
// closes the open minutes there too and makes that reader's rows; one that read past it without
// closing them made other rows after it, which is why such a reader reads the log again.
TEST(TallyRule, AFlushPointAddedByTheOtherReader) {
  const std::string text = bigLog();
  const int64_t at = lineEndAt(text, 0.5);
  logFileFixture f(text.substr(0, size_t(at)));
  reader replaced(f.path, 64 << 10);
  replaced.readOn();
  replaced.flushHere();
  reader standing(f.path, 100 << 10);
  standing.readOn();
  ASSERT_EQ(standing.offset(), at);
  standing.flushHere();
  EXPECT_EQ(standing.rows, replaced.rows);
  ASSERT_TRUE(replaced.rows.back().at == (detail::tallyPlace{at, true}));

  // The log grows on past the flush point.
  f.write(std::string_view(text).substr(size_t(at)), true);
  reader past(f.path, 100 << 10), again(f.path, 100 << 10, {at});
  past.readOn();
  again.readOn();
  std::vector<keyed> before(again.rows.begin(),
                            std::find_if(again.rows.begin(), again.rows.end(), [&](const keyed& r) {
                              return r.at > detail::tallyPlace{at, true};
                            }));
  EXPECT_EQ(before, replaced.rows);
  EXPECT_NE(past.rows, again.rows);
  expectInPlaceOrder(again.rows);
}

// A mark of the program before the rule (a mark's place at the offset of a take, flushed at a
// stop) reads as the nearest cursor: what it showed sent stays sent, and a flushed place is a
// flush point.
TEST(TallyRule, MarksOfEarlierVersionsReadAsCursors) {
  const std::string text = bigLog();
  const int64_t o = lineEndAt(text, 0.5);
  logFileFixture f(text);
  struct Case {
    std::string name;
    state::TallyMark mark;
    std::vector<int64_t> flushes;
  };
  std::vector<Case> cases = {
      {"a take's place", {"h", o, false, 1}, {}},
      {"flushed at a stop", {"h", o, true, 1}, {o}},
      {"a character kept apart", {"h", o, true, 1}, {o}},
  };
  cases[2].mark.Apart[kBob.guid] = {o / 2, false, ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::flushPoints(c.mark), c.flushes);
    reader r(f.path, 64 << 10, detail::flushPoints(c.mark));
    r.readOn();
    const state::TallySpot cur = detail::cursorOf(c.mark, kBob.guid);
    size_t sent = 0;
    for (const keyed& row : r.rows) {
      const bool covered = detail::cursorCovers(cur, row.at, row.key);
      const detail::tallyPlace upTo{cur.Offset, cur.Flushed};
      EXPECT_EQ(covered, row.at <= upTo) << row;
      sent += covered;
    }
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, r.rows.size());
  }
}

TEST(TallyRule, CursorsAndFinishedMarks) {
  state::TallyMark m{"h", 0, false, 1};
  // A cursor moves only forward, a character's own from the mark's.
  EXPECT_TRUE(detail::advanceCursor(m, kBob.guid, {100, false}, "k2"));
  EXPECT_FALSE(detail::advanceCursor(m, kBob.guid, {100, false}, "k1"));
  EXPECT_TRUE(detail::advanceCursor(m, kBob.guid, {100, false}, ""));
  EXPECT_FALSE(detail::advanceCursor(m, kBob.guid, {90, true}, ""));
  EXPECT_TRUE(detail::cursorCovers(detail::cursorOf(m, kBob.guid), {100, false}, "zz"));
  EXPECT_FALSE(detail::cursorCovers(detail::cursorOf(m, kBob.guid), {100, true}, "a"));
  EXPECT_FALSE(detail::cursorCovers(detail::cursorOf(m, kFoe.guid), {1, false}, "a"));
  const state::TallySpot partial{100, false, "k2"};
  EXPECT_TRUE(detail::cursorCovers(partial, {100, false}, "k2"));
  EXPECT_FALSE(detail::cursorCovers(partial, {100, false}, "k3"));
  EXPECT_FALSE(detail::cursorCovers(partial, {100, false}, ""));  // every row there: not all went

  auto mine = [](std::string_view me) { return me == kBob.guid; };
  struct Case {
    std::string name;
    state::TallyMark mark;
    bool finished;
  };
  state::TallyMark done{"h", 500, true, 1, 500};
  done.Flushes = {500};
  state::TallyMark mineBehind = done;
  mineBehind.Apart[kBob.guid] = {400, false, ""};
  state::TallyMark othersBehind = done;
  othersBehind.Apart[kFoe.guid] = {0, false, ""};
  state::TallyMark deathsBehind = done;
  deathsBehind.Read = 499;
  state::TallyMark noFlush = done;
  noFlush.Flushes.clear();
  noFlush.Flushed = false;
  state::TallyMark grown = done;  // the log is longer than it was at its flush point
  const Case cases[] = {
      {"every row and death to a flush point at the end", done, true},
      {"a character of the account's behind", mineBehind, false},
      {"a character of another's behind", othersBehind, true},
      {"a death still to go", deathsBehind, false},
      {"no flush point at the end", noFlush, false},
  };

  for (const Case& c : cases)
    EXPECT_EQ(detail::markFinished(c.mark, 500, mine), c.finished) << c.name;
  EXPECT_FALSE(detail::markFinished(grown, 600, mine));
  EXPECT_FALSE(detail::markFits(done, 499));
  EXPECT_FALSE(detail::markFinished(done, 499, mine));
  const state::TallyMark shorter = detail::shorterMark("h", 300, 7);
  EXPECT_TRUE(detail::markFits(shorter, 300));
  EXPECT_EQ(shorter.Read, 0);  // its deaths are read again
  EXPECT_EQ(detail::flushPoints(shorter), std::vector<int64_t>{300});
  EXPECT_TRUE(detail::cursorCovers(detail::cursorOf(shorter, kBob.guid), {300, true}, ""));
}

// A finished mark of a log of 100 bytes, and an unfinished one.
state::TallyMark finishedMark(std::string head) {
  return detail::sentMark(std::move(head), 100, 1);
}
state::TallyMark unfinishedMark(std::string head) { return {std::move(head), 40, false, 1, 40}; }

detail::listedLog listed(std::string name, int64_t mtime, std::string head = "") {
  if (head.empty()) head = "h-" + name;
  return {"/L/" + name, mtime, std::move(head), 100};
}

TEST(TallyRule, TheLogsAStartReads) {
  const int64_t now = 1'000'000;
  auto none = [](std::string_view) { return false; };
  struct Case {
    std::string name;
    std::vector<detail::listedLog> logs;
    int64_t watermark;
    state::TallyMap marks;
    std::string newest;
    std::vector<std::string> older;
  };
  const Case cases[] = {
      {"behind the watermark: only the newest",
       {listed("a", 10), listed("b", 20)},
       20,
       {},
       "/L/b",
       {}},
      {"written since the watermark, oldest first",
       {listed("c", 500), listed("a", 10), listed("b", 300), listed("d", 900)},
       200,
       {},
       "/L/d",
       {"/L/b", "/L/c"}},
      {"a finished mark leaves it, an unfinished one reads it whenever it was written",
       {listed("a", 10), listed("b", 300), listed("c", 400), listed("d", 900)},
       200,
       {{"a", unfinishedMark("h-a")}, {"b", finishedMark("h-b")}},
       "/L/d",
       {"/L/a", "/L/c"}},
      {"a mark of other first bytes is another log's",
       {listed("b", 300), listed("d", 900)},
       200,
       {{"b", finishedMark("h-other")}},
       "/L/d",
       {"/L/b"}},
      {"a copy of a log behind the watermark is done",
       {listed("a", 10, "same"), listed("b", 300, "same"), listed("d", 900)},
       200,
       {},
       "/L/d",
       {}},
      {"a log dated ahead is read, never the newest beside one written now",
       {listed("a", now + 5000), listed("b", 900)},
       200,
       {},
       "/L/b",
       {"/L/a"}},
      {"dated ahead alone: the newest",
       {listed("a", now + 5000), listed("b", now + 9000)},
       200,
       {},
       "/L/b",
       {"/L/a"}},
      {"ties go to the first name",
       {listed("b", 900), listed("a", 900)},
       200,
       {},
       "/L/a",
       {"/L/b"}},
      {"none", {}, 200, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::accountLogs a{c.watermark, &c.marks, none};
    detail::logChoice got = detail::chooseLogs(
        c.logs, now, [&](const detail::listedLog& l) { return detail::logDone(a, l, c.logs); });
    EXPECT_EQ(got.newest, c.newest);
    EXPECT_EQ(got.older, c.older);
  }

  // Two first lines that differ in their stamps and share their Adler-32 (a +1 and a -1 at two
  // neighbouring bytes, a -1 and a +1 at two others): two logs, one finished, one still to read.
  std::string one = "2/14/2024 23:26:33.829  COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BU";
  one.resize(detail::kTallyHead);
  std::string two = one;
  two[16] += 1, two[17] -= 1, two[19] -= 1, two[20] += 1;  // "33.829" becomes "42.739"
  ASSERT_EQ(detail::legacyTallyHead(one), detail::legacyTallyHead(two));
  ASSERT_NE(detail::tallyHead(one), detail::tallyHead(two));
  {
    const std::vector<detail::listedLog> twins{listed("a", 300, detail::tallyHead(one)),
                                               listed("b", 400, detail::tallyHead(two)),
                                               listed("d", 900)};
    const state::TallyMap marks{{"a", finishedMark(detail::tallyHead(one))}};
    const detail::accountLogs a{200, &marks, none};
    EXPECT_EQ(
        detail::chooseLogs(twins, now,
                           [&](const detail::listedLog& l) { return detail::logDone(a, l, twins); })
            .older,
        std::vector<std::string>{"/L/b"});
  }

  // 200 logs written while no program ran, each read at a start in turn: however many, every log
  // is read once, and none again once its mark is let go behind the watermark.
  std::vector<detail::listedLog> logs;
  for (int i = 0; i < 200; ++i) logs.push_back(listed(fmt::format("{:03}", i), 1000 + i));
  state::TallyMap marks;
  detail::accountLogs a{1000, &marks, none};
  std::set<std::string> read;
  for (int start = 0; start < 3; ++start) {
    const detail::logChoice got = detail::chooseLogs(
        logs, 1 << 30, [&](const detail::listedLog& l) { return detail::logDone(a, l, logs); });
    for (const std::string& path : got.older) {
      EXPECT_TRUE(read.insert(path).second) << path << " read twice";
      marks[path.substr(3)] = finishedMark("h-" + path.substr(3));
    }
    const detail::watermarkMove m = detail::moveWatermark(logs, got.newest, a, 1 << 30);
    a.watermark = m.watermark;
    for (const auto& [name, written] : m.letGo) marks.erase(name);
  }
  EXPECT_EQ(read.size(), 199u);
  EXPECT_EQ(a.watermark, 1000 + 199);  // up to the newest, which may grow
  EXPECT_TRUE(marks.empty());
}

// The watermark moves over finished logs only, oldest first, never over the newest nor past the
// clock; a mark goes only behind it or with its log.
TEST(TallyRule, TheWatermarkAndTheMarksItLetsGo) {
  auto mine = [](std::string_view me) { return me == kBob.guid; };
  // "old": a log whose time was set back behind the others'.
  const std::vector<detail::listedLog> logs{listed("old", 50), listed("a", 100), listed("b", 200),
                                            listed("c", 300),  listed("d", 400), listed("e", 500)};
  struct Case {
    std::string name;
    int64_t watermark;
    state::TallyMap marks;
    std::string newest;
    int64_t now;
    int64_t want;
    std::vector<std::pair<std::string, int64_t>> letGo;  // with the time each is given
  };
  const Case cases[] = {
      {"finished out of order: up to the first one not finished",
       100,
       {{"a", finishedMark("h-a")},
        {"b", finishedMark("h-b")},
        {"c", unfinishedMark("h-c")},
        {"d", finishedMark("h-d")}},
       "/L/e",
       1000,
       201,
       {{"a", 100}, {"b", 200}}},
      {"then the one left finished too: over all of them but the newest",
       201,
       {{"c", finishedMark("h-c")}, {"d", finishedMark("h-d")}},
       "/L/e",
       1000,
       401,
       {{"c", 300}, {"d", 400}}},
      {"a log of no mark after the watermark holds it",
       100,
       {{"a", finishedMark("h-a")}, {"c", finishedMark("h-c")}},
       "/L/e",
       1000,
       101,
       {{"a", 100}}},
      {"never past the clock",
       100,
       {{"a", finishedMark("h-a")}, {"b", finishedMark("h-b")}, {"c", finishedMark("h-c")}},
       "/L/e",
       250,
       201,
       {{"a", 100}, {"b", 200}}},
      {"a mark whose log is gone goes; one of another head on a name is the old log's",
       100,
       {{"gone", finishedMark("h-gone")}, {"b", unfinishedMark("h-earlier")}},
       "/L/e",
       1000,
       100,
       {{"b", 1}, {"gone", 1}}},
      {"never past a log whose mark shows it unfinished, its time set back since",
       100,
       {{"a", finishedMark("h-a")},
        {"b", finishedMark("h-b")},
        {"c", finishedMark("h-c")},
        {"old",
         [] {
           state::TallyMark m = unfinishedMark("h-old");
           m.Written = 250;
           return m;
         }()}},
       "/L/e",
       1000,
       201,
       {{"a", 100}, {"b", 200}}},
      {"behind it and unfinished: kept",
       300,
       {{"a", unfinishedMark("h-a")}},
       "/L/e",
       1000,
       300,
       {}},
      {"the newest is never passed", 401, {{"e", finishedMark("h-e")}}, "/L/e", 1000, 401, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::watermarkMove m =
        detail::moveWatermark(logs, c.newest, {c.watermark, &c.marks, mine}, c.now);
    EXPECT_EQ(m.watermark, c.want);
    EXPECT_EQ(m.letGo, c.letGo);
  }
  // Held to the clock where it is used.
  EXPECT_EQ(detail::heldWatermark(5000, 1000), 1000);
  EXPECT_EQ(detail::heldWatermark(500, 1000), 500);
}

// A state of an earlier version (marks, no watermark): what it would have read is still read, and
// what it would not have read is marked as sent.
TEST(TallyRule, TheWatermarkOfAnEarlierState) {
  auto none = [](std::string_view) { return false; };
  const std::vector<detail::listedLog> logs{listed("a", 100), listed("b", 200), listed("c", 300),
                                            listed("d", 400), listed("e", 500)};
  const state::TallyMap marks{{"b", unfinishedMark("h-b")}, {"d", finishedMark("h-d")}};
  const detail::earlierWatermark e = detail::watermarkOfEarlier(logs, 350, {0, &marks, none});
  EXPECT_EQ(e.watermark, 200);  // lowered to b, which it had left unfinished
  std::vector<std::string> unread;
  for (const detail::listedLog* l : e.unread) unread.push_back(l->name());
  EXPECT_EQ(unread, std::vector<std::string>{"c"});  // before since, no mark: it wasn't read
  const detail::earlierWatermark plain = detail::watermarkOfEarlier(logs, 350, {0, nullptr, none});
  EXPECT_EQ(plain.watermark, 350);
  EXPECT_TRUE(plain.unread.empty());
}

// The plan of an upload: requests of one character and one log, in key order, at most `most` rows
// each, leaving out what the cursors show sent and every copy of a row made twice (a log left and
// followed again).
TEST(TallyRule, ThePlanOfAnUpload) {
  auto logA = std::make_shared<detail::tallySource>(detail::tallySource{"A.txt", "ha"});
  auto logB = std::make_shared<detail::tallySource>(detail::tallySource{"B.txt", "hb"});
  // The same log as read again: another source object of the same identity.
  auto logA2 = std::make_shared<detail::tallySource>(*logA);
  auto row = [](std::shared_ptr<const detail::tallySource> src, std::string me, int64_t at,
                int64_t minute) {
    auto take = std::make_shared<detail::tallyTake>(
        detail::tallyTake{std::move(me), "Duskwood", {}, std::move(src), at, false});
    return detail::pendingTally{{"Player-1-F", "Foe", minute, 10, 0, false}, take};
  };
  std::vector<detail::pendingTally> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(row(logB, kBob.guid, 100 + 10 * i, 50 + i));
  for (int i = 0; i < 5; ++i) rows.push_back(row(logA, kBob.guid, 100 + 10 * i, 50 + i));
  for (int i = 0; i < 5; ++i) rows.push_back(row(logA2, kBob.guid, 100 + 10 * i, 50 + i));
  rows.push_back(row(logA, kFoe.guid, 120, 52));
  // B's cursor for Bob stands at its second row.
  const state::TallySpot bCursor{110, false, rows[1].key()};
  const std::vector<detail::tallyRequest> plan = detail::planTally(
      rows, 2,
      [&](const detail::tallySource& src, std::string_view me) -> std::optional<state::TallySpot> {
        if (src.same(*logB) && me == kBob.guid) return bCursor;
        return std::nullopt;
      });
  struct want {
    std::string file, me;
    std::vector<int64_t> at;
  };
  const std::vector<want> wants{{"A.txt", kBob.guid, {100, 110}}, {"A.txt", kBob.guid, {120, 130}},
                                {"A.txt", kBob.guid, {140}},      {"A.txt", kFoe.guid, {120}},
                                {"B.txt", kBob.guid, {120, 130}}, {"B.txt", kBob.guid, {140}}};
  ASSERT_EQ(plan.size(), wants.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan[i].src->file, wants[i].file);
    EXPECT_EQ(plan[i].me, wants[i].me);
    std::vector<int64_t> at;
    for (const detail::pendingTally& p : plan[i].rows) at.push_back(p.take->at);
    EXPECT_EQ(at, wants[i].at);
    // Its cursor: its last row's key.
    EXPECT_EQ(plan[i].at, plan[i].rows.back().take->place());
    EXPECT_EQ(plan[i].row, plan[i].rows.back().key());
  }
}

// A log's head is the SHA-256 of its first bytes; the legacy head is their Adler-32.
TEST(TallyRule, HeadsOfLogs) {
  const std::string first(detail::kTallyHead, 'a');
  EXPECT_EQ(detail::tallyHead(first).size(), 64u);
  EXPECT_EQ(detail::tallyHead(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(detail::legacyTallyHead("Wikipedia"), "11e60398");
  EXPECT_TRUE(detail::isLegacyHead(detail::legacyTallyHead(first)));
  EXPECT_FALSE(detail::isLegacyHead(detail::tallyHead(first)));
}

}  // namespace
}  // namespace ostrel::desktop
