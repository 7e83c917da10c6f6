// Tests over logs from the generator: whole logs, every prefix of their lines, mangled lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/combatlog/combatlog.h"
#include "internal/combatlog/testlines.h"
#include "tools/gen-combatlog/generate.h"

namespace ostrel::combatlog {
namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

const std::string& sampleLog() {
  static const std::string log = gencombatlog::GenerateText({.seed = 3, .bytes = 3 << 20});
  return log;
}

TEST(Generated, SameSeedSameBytes) {
  gencombatlog::Options opt{.seed = 42, .bytes = 200000};
  std::string a = gencombatlog::GenerateText(opt);
  EXPECT_EQ(a, gencombatlog::GenerateText(opt));
  EXPECT_NE(a, gencombatlog::GenerateText({.seed = 43, .bytes = 200000}));
  EXPECT_GE(a.size(), 200000u);
  EXPECT_LT(a.size(), 200000u + 1000);
  EXPECT_EQ(a.back(), '\n');
}

TEST(Generated, EveryLineReadsAndTheLogTellsItsStory) {
  Parser p;
  std::map<std::string, int> events;
  size_t deaths = 0, withPos = 0, withAssists = 0, withClasses = 0, rows = 0, healRows = 0;
  for (std::string_view line : linesOf(sampleLog())) {
    ASSERT_TRUE(LineTime(line)) << line;
    auto f = splitFields(cutLine(line)->rest);
    ASSERT_TRUE(f) << line;
    events[std::string((*f)[0])]++;
    for (const Death& d : p.Feed(line)) {
      deaths++;
      withPos += d.HasPos;
      withAssists += !d.Assists.empty();
      withClasses += !d.KillerClass.empty() && !d.VictimClass.empty();
      EXPECT_NE(d.VictimFriendly, d.KillerFriendly);
      EXPECT_LE(d.Assists.size(), 10u);
      EXPECT_TRUE(d.X >= 0 && d.X <= 100 && d.Y >= 0 && d.Y <= 100);
    }
    for (const TallyRow& r : p.TakeTally()) {
      rows++;
      healRows += r.Healing > 0;
    }
  }
  rows += p.FlushTally().size();
  for (const char* e :
       {"SPELL_DAMAGE",       "SWING_DAMAGE",         "RANGE_DAMAGE",     "SPELL_PERIODIC_DAMAGE",
        "SPELL_HEAL",         "SPELL_PERIODIC_HEAL",  "SPELL_MISSED",     "SWING_MISSED",
        "SPELL_AURA_APPLIED", "SPELL_AURA_REMOVED",   "SPELL_CAST_START", "SPELL_CAST_SUCCESS",
        "SPELL_SUMMON",       "PARTY_KILL",           "UNIT_DIED",        "SPELL_INTERRUPT",
        "SPELL_ENERGIZE",     "ENVIRONMENTAL_DAMAGE", "ZONE_CHANGE",      "MAP_CHANGE",
        "COMBAT_LOG_VERSION"}) {
    EXPECT_GT(events[e], 0) << e;
  }
  EXPECT_GT(deaths, 20u);
  EXPECT_GT(withPos, deaths / 2);
  EXPECT_GT(withAssists, 0u);
  EXPECT_GT(withClasses, 0u);
  EXPECT_GT(rows, 100u);
  EXPECT_GT(healRows, 0u);
  EXPECT_FALSE(p.Me().empty());
}

// However often the owner takes the tally, the rows add up to the same figures.
TEST(Generated, TakingOftenOrOnceGivesTheSameRows) {
  auto run = [](size_t every) {
    Parser p;
    std::vector<TallyRow> all;
    size_t n = 0;
    for (std::string_view line : linesOf(sampleLog())) {
      p.Feed(line);
      if (every && ++n % every == 0) {
        for (TallyRow& r : p.TakeTally()) all.push_back(std::move(r));
      }
    }
    for (TallyRow& r : p.FlushTally()) all.push_back(std::move(r));
    return all;
  };
  auto once = run(0);
  EXPECT_FALSE(once.empty());
  EXPECT_EQ(run(1), once);
  EXPECT_EQ(run(777), once);
}

TEST(Generated, EveryPrefixOfEveryKindOfLine) {
  std::map<std::string, std::string> oneOfEach;
  for (std::string_view line : linesOf(sampleLog())) {
    auto f = splitFields(cutLine(line)->rest);
    oneOfEach.emplace(std::string((*f)[0]), std::string(line));
  }
  Parser shared;
  for (const auto& [event, line] : oneOfEach) {
    for (size_t n = 0; n <= line.size(); n++) {
      std::string prefix = line.substr(0, n);  // its own buffer, so reading past the end is caught
      Parser fresh;
      fresh.Feed(prefix);
      shared.Feed(prefix);
    }
  }
  shared.FlushTally();
}

// The parser's whole output over a log: every death with all its fields, every tally row, and
// what it knows at the end.
struct Output {
  std::vector<std::string> deaths;
  std::vector<TallyRow> rows;
  std::string me, zone;
  int64_t zoneAt = 0, at = 0, undated = 0;
  std::optional<int> oddBlockWidth;
  bool operator==(const Output&) const = default;
};

Output readAll(std::string_view log) {
  Parser p;
  Output out;
  for (std::string_view line : linesOf(log)) {
    for (const Death& d : p.Feed(line)) {
      std::string text = fmt::format(
          "{} {} {} {} {} {} {} {} {} {} {} {} {} {}", d.T.time_since_epoch().count(), d.Victim,
          d.VictimName, d.Killer, d.KillerName, d.VictimFriendly, d.KillerFriendly, d.Me, d.Zone,
          d.VictimClass, d.KillerClass, d.HasPos, d.X, d.Y);
      for (const Assist& a : d.Assists) text += " " + a.GUID + "=" + a.Name;
      out.deaths.push_back(std::move(text));
    }
    for (TallyRow& r : p.TakeTally()) out.rows.push_back(std::move(r));
  }
  for (TallyRow& r : p.FlushTally()) out.rows.push_back(std::move(r));
  out.me = p.Me();
  out.zone = p.Zone().first;
  out.zoneAt = p.Zone().second.time_since_epoch().count();
  out.at = p.At().time_since_epoch().count();
  out.undated = p.Undated();
  out.oddBlockWidth = p.OddBlockWidth();
  return out;
}

// The same log written at any zone offset, its stamps in the game's form there (a bare offset
// east of UTC), reads the same: the same deaths at the same instants, the same rows in the
// same minutes.
TEST(Generated, EveryZoneOffsetReadsTheSame) {
  auto at = [](int offset) {
    return gencombatlog::GenerateText({.seed = 1, .bytes = 300000, .utcOffsetMinutes = offset});
  };
  const std::string base = at(-240);
  const Output want = readAll(base);
  ASSERT_GT(want.deaths.size(), 2u);
  ASSERT_GT(want.rows.size(), 20u);
  EXPECT_EQ(want.undated, 0);
  const std::vector<std::string_view> baseLines = linesOf(base);
  struct Case {
    int offset;
    std::string_view text;   // the offset as the stamps end in it
    std::string_view first;  // the log's first stamp
  };
  for (const Case& c : {
           Case{-240, "-4", "5/22/2026 11:06:10.000-4"},
           Case{120, "2", "5/22/2026 17:06:10.0002"},
           Case{0, "0", "5/22/2026 15:06:10.0000"},
           Case{600, "10", "5/23/2026 01:06:10.00010"},
           Case{-600, "-10", "5/22/2026 05:06:10.000-10"},
           Case{330, "5:30", "5/22/2026 20:36:10.0005:30"},
       }) {
    SCOPED_TRACE(c.text);
    const std::string log = at(c.offset);
    EXPECT_TRUE(log.starts_with(std::string(c.first) + "  ")) << log.substr(0, 40);
    // Line for line the same text after the stamp, and every stamp at the offset.
    const std::vector<std::string_view> lines = linesOf(log);
    ASSERT_EQ(lines.size(), baseLines.size());
    for (size_t i = 0; i < lines.size(); i++) {
      auto cut = cutLine(lines[i]);
      ASSERT_TRUE(cut) << lines[i];
      ASSERT_EQ(cut->rest, cutLine(baseLines[i])->rest) << i;
      ASSERT_EQ(cut->stamp.substr(cut->stamp.find('.') + 4), c.text) << lines[i];
    }
    EXPECT_EQ(readAll(log), want);
  }
}

// The same log written with advanced blocks of 18, 17 and 16 fields, as other game clients write
// them (at 18 with the damage-type word after spell damage), reads the same as at 19: the same
// deaths with their positions, the same tally rows, and no block it couldn't read.
TEST(Generated, EveryBlockWidthReadsTheSame) {
  auto at = [](int width) {
    return gencombatlog::GenerateText({.seed = 1, .bytes = 300000, .blockWidth = width});
  };
  const std::string base = at(19);
  const Output want = readAll(base);
  ASSERT_GT(want.deaths.size(), 2u);
  ASSERT_GT(want.rows.size(), 20u);
  EXPECT_EQ(want.oddBlockWidth, std::nullopt);
  for (int width : {18, 17, 16}) {
    SCOPED_TRACE(width);
    const std::string log = at(width);
    EXPECT_EQ(linesOf(log).size(), linesOf(base).size());
    EXPECT_LT(log.size(), base.size());
    EXPECT_EQ(log.find(",ST\n") != std::string::npos, width == 18);
    EXPECT_EQ(readAll(log), want);
  }
}

// The offset's text as the game writes it, read back by the tools' flag reader and, after a
// stamp, by the log's reader.
TEST(Generated, OffsetTextAndItsReading) {
  for (auto [minutes, text] : std::initializer_list<std::pair<int, std::string_view>>{
           {-240, "-4"},
           {120, "2"},
           {0, "0"},
           {600, "10"},
           {-600, "-10"},
           {330, "5:30"},
           {-210, "-3:30"},
           {-30, "-0:30"},
           {45, "0:45"},
           {840, "14"},
           {-840, "-14"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(gencombatlog::OffsetText(minutes), text);
    EXPECT_EQ(gencombatlog::ParseOffset(text), minutes);
    if (minutes >= 0) {
      EXPECT_EQ(gencombatlog::ParseOffset("+" + std::string(text)), minutes);
    }
    // 12:00:00 local at that offset is 12:00 UTC less the offset.
    auto t = parseTime("6/1/2026 12:00:00.000" + std::string(text));
    ASSERT_TRUE(t);
    EXPECT_EQ(base::UnixSeconds(*t), 1780315200 - int64_t{minutes} * 60);
  }
  EXPECT_EQ(gencombatlog::ParseOffset("04"), 240);
  EXPECT_EQ(gencombatlog::ParseOffset("-05:30"), -330);
  for (std::string_view bad : {"", "+", "-", "x", "4x", "+-4", " 4", "4 ", "5:3", "5:300", "5:60",
                               "5:", ":30", "5:30:00", "123", "15", "14:01", "-14:30", "4.5"}) {
    EXPECT_EQ(gencombatlog::ParseOffset(bad), std::nullopt) << '"' << bad << '"';
  }
}

// A small fuzzer: generated lines with bytes changed, inserted and cut, fed to one parser.
TEST(Generated, MangledLinesNeverHurt) {
  std::vector<std::string_view> lines = linesOf(sampleLog());
  std::mt19937_64 rng(99);
  const char special[] = {',', '"', ' ', '-', '0', 'x', '.', ':', '/', '\0', '\r', '9', 'e', 'P'};
  Parser p;
  for (int i = 0; i < 30000; i++) {
    std::string l(lines[rng() % lines.size()]);
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits && !l.empty(); k++) {
      size_t at = rng() % l.size();
      switch (rng() % 5) {
        case 0:
          l[at] = special[rng() % sizeof special];
          break;
        case 1:
          l.insert(at, 1, special[rng() % sizeof special]);
          break;
        case 2:
          l.erase(at, 1 + rng() % 8);
          break;
        case 3:
          l.resize(at);
          break;
        default:
          l.insert(at, l.substr(at, rng() % 40));
          break;
      }
    }
    p.Feed(l);
    if (i % 1000 == 0) p.TakeTally();
  }
  p.FlushTally();
}

}  // namespace
}  // namespace ostrel::combatlog

namespace ostrel::combatlog {
namespace {

// The built combatlog-scan (OSTREL_BIN), or empty when it isn't built.
std::string scanTool() {
  const char* bin = std::getenv("OSTREL_BIN");
  std::string tool = bin ? std::string(bin) + "/combatlog-scan" : "";
  return !tool.empty() && access(tool.c_str(), X_OK) == 0 ? tool : "";
}

// What `tool args <file> redirect` writes, over a file holding log, and that file's path (removed
// by then).
std::pair<std::string, std::string> runScan(const std::string& tool, const std::string& log,
                                            const std::string& args = "",
                                            const std::string& redirect = "") {
  char path[] = "/tmp/combatlog-scan-test.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));
  close(fd);
  std::string out;
  FILE* f = popen((tool + " " + args + " " + path + " " + redirect).c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(f), 0);
  unlink(path);
  return {out, std::string(path)};
}

// combatlog-scan reads a file as the parser reads lines (when the tool is built).
TEST(Generated, ScanToolAgreesWithTheParser) {
  const std::string tool = scanTool();
  if (tool.empty()) GTEST_SKIP() << "combatlog-scan is not built";
  const std::string& log = sampleLog();
  Parser p;
  size_t lines = 0, deaths = 0, rows = 0;
  for (std::string_view line : linesOf(log)) {
    lines++;
    deaths += p.Feed(line).size();
  }
  rows = p.FlushTally().size();  // every row, whenever it is taken

  auto run = [&](const std::string& args) { return runScan(tool, log, args).first; };
  EXPECT_EQ(run(""),
            fmt::format("lines={} deaths={} tally={} unreadable=0\n", lines, deaths, rows));
  std::string json = run("--json");
  size_t jd = 0, jt = 0;
  for (std::string_view l : linesOf(json)) {
    jd += l.starts_with("{\"death\":{\"T\":\"");
    jt += l.starts_with("{\"tally\":{\"Me\":\"");
  }
  EXPECT_EQ(jd, deaths);
  EXPECT_EQ(jt, rows);
}

// A log whose advanced blocks the parser can't read is said once on the standard error, with the
// width of the first; a log that reads says nothing there.
TEST(Generated, ScanToolSaysOnceThatBlocksDidNotRead) {
  const std::string tool = scanTool();
  if (tool.empty()) GTEST_SKIP() << "combatlog-scan is not built";
  using namespace testlines;
  // The 19-field line with one field more in its block's middle: 20 fields.
  std::string wide = realLines()[0].fields;
  const size_t owner = wide.find(",0000000000000000,");
  wide.insert(owner + 18, "0,");
  auto stderrOf = [&](const std::string& log) { return runScan(tool, log, "", "2>&1 >/dev/null"); };
  const std::string lines =
      version(0) + "\n" + stamp(1000) + "  " + wide + "\n" + stamp(2000) + "  " + wide + "\n";
  auto [said, path] = stderrOf(lines);
  EXPECT_EQ(said, "combatlog-scan: " + path +
                      ": advanced blocks this app can't read (the first of 20 fields): their "
                      "lines gave no tally, position, health or owner\n");
  EXPECT_EQ(
      stderrOf(gencombatlog::GenerateText({.seed = 2, .bytes = 100000, .blockWidth = 17})).first,
      "");
}

// A line of 4 MiB or more (the tool's read size) is skipped whole and counted once as
// unreadable: text inside it never reaches the parser as lines of its own, so the death line
// hidden at a 4 MiB boundary of it reports nothing.
TEST(Generated, ScanToolSkipsAnOverlongLineWhole) {
  const std::string tool = scanTool();
  if (tool.empty()) GTEST_SKIP() << "combatlog-scan is not built";
  using namespace testlines;
  const Who me{"Player-4701-0A1B2C3D", "Mira-Hollowmere", kMeFlags};
  const Who ally{"Player-4701-0A000001", "Tam-Hollowmere", kAllyFlags};
  const Who foe{"Player-4701-0F000001", "Grub-Stonemaul", kEnemyFlags};
  const std::string before = version(0) + "\n" + zoneChange(0, "Elwynn Forest") + "\n" +
                             spellEvent(0, "SPELL_AURA_APPLIED", me, me, "Stealth") + "\n" +
                             spellDamage(1000, foe, ally, 800, -1, "Mortal Strike") + "\n";
  constexpr size_t kRead = 4 << 20;
  auto scan = [&](const std::string& log) { return runScan(tool, log).first; };
  const std::string death = died(2000, ally);
  // The same death on a line of its own is reported.
  EXPECT_EQ(scan(before + death + "\n"), "lines=5 deaths=1 tally=2 unreadable=0\n");

  struct Case {
    std::string name;
    std::string log;
    std::string want;
  };
  // A line that holds the death's text right after its first 4 MiB.
  const std::string pad(kRead, 'x');
  const std::string after = spellDamage(3000, foe, ally, 100, -1, "Mortal Strike") + "\n";
  for (const Case& c : {
           Case{"death at a read boundary", before + pad + death + "\n" + after,
                "lines=6 deaths=0 tally=2 unreadable=1\n"},
           Case{"three reads long", before + pad + std::string(kRead, 'y') + death + "\n" + after,
                "lines=6 deaths=0 tally=2 unreadable=1\n"},
           Case{"at the end without a line end", before + pad + death,
                "lines=5 deaths=0 tally=2 unreadable=1\n"},
           Case{"exactly 4 MiB", before + pad + "\n" + death + "\n",
                "lines=6 deaths=1 tally=2 unreadable=1\n"},
           // One byte shorter: an ordinary line (unreadable too, but read whole).
           Case{"just short", before + std::string(kRead - 1, 'x') + "\n" + death + "\n",
                "lines=6 deaths=1 tally=2 unreadable=1\n"},
       }) {
    EXPECT_EQ(scan(c.log), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::combatlog
