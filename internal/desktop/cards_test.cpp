// The readers of calling-card picks, poster shots and reports, the fitting of a report's fields,
// and finding the screenshot of a poster shot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/base/file.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/luasv/luasv.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::desktop::detail {
namespace {

using testkit::Lua;

// Wraps the body as the saved file's OstrelDB variable and hands back the parsed table. A parse
// failure is recorded without stopping the test. It then yields an empty table, as a value that is
// no table does, so callers can dereference the result unchecked.
luasv::TablePtr parseDB(const std::string& body) {
  auto g = luasv::Parse(Lua("OstrelDB = " + body + "\n"));
  EXPECT_TRUE(g) << g.error().Text();
  if (!g) return luasv::NewTable();
  luasv::TablePtr t = g->at("OstrelDB").AsTable();
  return t ? t : luasv::NewTable();
}

// Only Bob's row is whole; the others each break one rule: a name without a blank, time 0, an
// upper-case letter in a pick, a missing e, a time of 0.5 that is 0 in whole seconds, a number
// where s3 needs a string, and an entry that is no table.
TEST(CardPicks, OnlyWholePicksOfFullNamesAreTaken) {
  auto db = parseDB(R"({ cardPicks = {
    ["Bob Aggra"] = { t = 1700000000.7, p = "gold", b = "thin-2", e = "wolf", g = "night",
                      s1 = "hk", s2 = "kills", s3 = "duels" },
    ["NoBlank"] = { t = 1700000000, p = "a", b = "a", e = "a", g = "a", s1 = "a", s2 = "a", s3 = "a" },
    ["Ann Aggra"] = { t = 0, p = "a", b = "a", e = "a", g = "a", s1 = "a", s2 = "a", s3 = "a" },
    ["Cid Aggra"] = { t = 5, p = "Gold", b = "a", e = "a", g = "a", s1 = "a", s2 = "a", s3 = "a" },
    ["Dot Aggra"] = { t = 5, p = "a", b = "a", g = "a", s1 = "a", s2 = "a", s3 = "a" },
    ["Eve Aggra"] = { t = 0.5, p = "a", b = "a", e = "a", g = "a", s1 = "a", s2 = "a", s3 = "a" },
    ["Fay Aggra"] = { t = 5, p = "a", b = "a", e = "a", g = "a", s1 = "a", s2 = "a", s3 = 3 },
    ["Gus Aggra"] = "not a table",
  } })");
  // A key of 65 bytes with a blank is too long.
  luasv::TablePtr picks = db->Get("cardPicks").AsTable();
  // Every field of this row is valid, so only the length of its key (60 + 5 bytes) can get it
  // refused.
  luasv::TablePtr row = luasv::NewTable();
  for (auto k : {"p", "b", "e", "g", "s1", "s2", "s3"}) row->Set(k, "a");
  row->Set("t", 5);
  picks->Set(std::string(60, 'x') + " Aggr", row);

  std::vector<cardPick> got = readCardPicks(*db);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Who, "Bob Aggra");
  // The fraction is dropped: 1700000000.7 becomes 1700000000, and the mark below carries that
  // whole second.
  EXPECT_EQ(got[0].T, 1700000000);
  EXPECT_EQ(got[0].Card.Plate, "gold");
  EXPECT_EQ(got[0].Card.Border, "thin-2");
  EXPECT_EQ(got[0].Card.Emblem, "wolf");
  EXPECT_EQ(got[0].Card.Background, "night");
  EXPECT_EQ(got[0].Card.Stats, (std::array<std::string, 3>{"hk", "kills", "duels"}));
  EXPECT_EQ(cardMark(got[0]), "card:Bob Aggra:1700000000");

  row->Set("t", 6);
  picks->Set(std::string(59, 'x') + " Aggr", row);  // 64 bytes
  // The 65-byte key is still in the table, so the two taken are Bob and the 64-byte name, which
  // puts the limit at exactly 64.
  EXPECT_EQ(readCardPicks(*db).size(), 2u);
  EXPECT_TRUE(readCardPicks(*parseDB("{ cardPicks = 5 }")).empty());
}

// Each case goes through readPosterShots alone in a fresh table, so the count of 1 or 0 tells
// whether that box was taken. A second table then checks the name and time rules with a box known
// to be good.
TEST(PosterShots, TheBoxMustBeTheStudios) {
  struct Case {
    const char* name;
    double l, top, r, b;
    bool taken;
  };
  // Every ordered comparison with NaN is false, so a check that only rejects values outside a
  // range would let it through; the reader has to refuse it all the same.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Most rows move one thing away from the plain 0.4 by 0.6 box. The off-centre row keeps that
  // size, and only its middle, (0.05 + 0.45) / 2 = 0.25, rules it out. Height 0.9 is taken and
  // 0.95 refused; height 0.3 is taken and 0.29 refused.
  const Case cases[] = {
      {"0.3-0.7 across, 0.2-0.8 down", 0.3, 0.2, 0.7, 0.8, true},
      {"width 0.1", 0.45, 0.2, 0.55, 0.8, false},
      {"width 0.12", 0.44, 0.2, 0.56, 0.8, true},
      {"height 0.95", 0.3, 0.02, 0.7, 0.97, false},
      {"height 0.3", 0.3, 0.35, 0.7, 0.65, true},
      {"height below 0.3", 0.3, 0.36, 0.7, 0.65, false},
      {"centred at 0.25 across", 0.05, 0.2, 0.45, 0.8, false},
      {"l -0.01", -0.01, 0.2, 0.7, 0.8, false},
      {"b 1.01", 0.3, 0.2, 0.7, 1.01, false},
      {"width 0.9 to the edges", 0.05, 0.05, 0.95, 0.95, true},
      {"a NaN edge", 0.3, nan, 0.7, 0.8, false},
  };
  // The tables are built by hand because Lua has no literal for NaN.
  for (const Case& c : cases) {
    luasv::TablePtr db = luasv::NewTable(), shots = luasv::NewTable(), s = luasv::NewTable();
    s->Set("who", "Bob Aggra");
    // Rounding would give 1700000001; the expected 1700000000 shows that the time is cut down to
    // its second.
    s->Set("t", 1700000000.9);
    s->Set("l", c.l);
    s->Set("top", c.top);
    s->Set("r", c.r);
    s->Set("b", c.b);
    // The entry's key plays no part: character and time come from the fields who and t, and
    // posterMark is made from those two.
    shots->Set("any key", s);
    db->Set("posterShots", shots);
    std::vector<posterShot> got = readPosterShots(*db);
    EXPECT_EQ(got.size(), c.taken ? 1u : 0u) << c.name;
    // EXPECT_EQ doesn't end the test on a mismatch, so got[0] may be read only once the list is
    // known to hold something.
    if (!got.empty()) {
      EXPECT_EQ(got[0].T, 1700000000) << c.name;
      EXPECT_EQ(got[0].Who, "Bob Aggra");
      EXPECT_EQ(got[0].L, c.l);
      EXPECT_EQ(posterMark(got[0]), "poster:Bob Aggra:1700000000");
    }
  }
  // The name needs a blank, the time must be above 0.
  auto db = parseDB(R"({ posterShots = {
    { who = "Bob", t = 5, l = 0.3, top = 0.2, r = 0.7, b = 0.8 },
    { who = "Bob Aggra", t = 0.9, l = 0.3, top = 0.2, r = 0.7, b = 0.8 },
    { who = "Bob Aggra", t = 7, l = 0.3, top = 0.2, r = 0.7, b = 0.8 },
    "junk",
  } })");
  // Of the four entries, "Bob" has no blank, 0.9 is second 0 and "junk" is no table, which leaves
  // the one with time 7.
  std::vector<posterShot> got = readPosterShots(*db);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].T, 7);
}

// One report table with the given ID and fields.
std::pair<protocol::Report, bool> report(const std::string& id, const std::string& fields) {
  // The ID is pasted into a Lua string and the fields in as a table constructor, so the ID must
  // hold no quote or backslash and the fields must parse as a table: the lookups below are
  // dereferenced unchecked.
  auto db = parseDB("{ reports = { [\"" + id + "\"] = " + fields + " } }");
  const luasv::Table* t = db->Get("reports").TableOrNull();
  return readReport(id, *t->Get(id).TableOrNull());
}

// A report is valid only if its key equals the character, ":report:" and the time in plain decimal
// digits, so the key and the fields vouch for each other.
TEST(Reports, TheIDIsTheCharacterAndTheWholeTime) {
  struct Case {
    const char* id;
    const char* fields;
    bool valid;
  };
  // The refused rows differ from a valid report in the time (a fraction, 0, 13 digits, a string),
  // the key (a leading zero, another character, "duel" for "report"), the kind, or a name with a
  // colon in place of its blank. The last row has no text and still counts.
  const Case cases[] = {
      {"Bob Aggra:report:1700000000",
       R"({ at = 1700000000, kind = "idea", character = "Bob Aggra", text = "more duels" })", true},
      {"Bob Aggra:report:1700000000",
       R"({ at = 1700000000.5, kind = "idea", character = "Bob Aggra" })", false},
      {"Bob Aggra:report:01700000000",
       R"({ at = 1700000000, kind = "idea", character = "Bob Aggra" })", false},
      {"Ann Aggra:report:1700000000",
       R"({ at = 1700000000, kind = "idea", character = "Bob Aggra" })", false},
      {"Bob Aggra:report:1700000000",
       R"({ at = 1700000000, kind = "rant", character = "Bob Aggra" })", false},
      {"Bob Aggra:report:0", R"({ at = 0, kind = "idea", character = "Bob Aggra" })", false},
      {"Bob Aggra:report:1234567890123",
       R"({ at = 1234567890123, kind = "bug", character = "Bob Aggra" })", false},
      {"Bob:Aggra:report:5", R"({ at = 5, kind = "bug", character = "Bob:Aggra" })", false},
      {"Bob Aggra:duel:5", R"({ at = 5, kind = "bug", character = "Bob Aggra" })", false},
      {"Bob Aggra:report:5", R"({ at = "5", kind = "bug", character = "Bob Aggra" })", false},
      {"Bob Aggra:report:5", R"({ at = 5, kind = "bug", character = "Bob Aggra" })", true},
  };
  for (const Case& c : cases) EXPECT_EQ(report(c.id, c.fields).second, c.valid) << c.id << c.fields;

  // The readers keep the valid ones in key order; a key that is not a string counts as empty.
  auto db = parseDB(R"({ reports = {
    ["Bob Aggra:report:9"] = { at = 9, kind = "idea", character = "Bob Aggra" },
    ["Bob Aggra:report:10"] = { at = 10, kind = "idea", character = "Bob Aggra" },
    [5] = { at = 5, kind = "idea", character = "Bob Aggra" },
    ["Bob Aggra:report:11"] = "junk",
  } })");
  std::vector<protocol::Report> got = readReports(*db);
  ASSERT_EQ(got.size(), 2u);
  // Keys are ordered as text, not by time: "10" comes before "9" because '1' sorts before '9'.
  EXPECT_EQ(got[0].ID, "Bob Aggra:report:10");
  EXPECT_EQ(got[1].ID, "Bob Aggra:report:9");
}

// The kind decides which fields are read. A tip keeps its duel, rule, classes and level but loses
// its log; a bug keeps its log and loses rule and level.
TEST(Reports, FieldsAreReadByKind) {
  auto [tip, ok] = report("Bob Aggra:report:7", R"({ at = 7, kind = "tip", character = "Bob Aggra",
      addonVersion = "1.4.2-beta+7", text = "wrong", duelId = "Bob Aggra:duel:6", rule = "opener",
      tip = "", finding = "You opened late.", myClass = "Rogue", mySpec = "Combat",
      theirClass = "Mage", theirSpec = "Frost", myLevel = 60.9, log = { "ignored" } })");
  ASSERT_TRUE(ok);
  EXPECT_EQ(tip.Kind, "tip");
  EXPECT_EQ(tip.At, 7);
  EXPECT_EQ(tip.AddonVersion, "1.4.2-beta+7");
  EXPECT_EQ(tip.DuelID, "Bob Aggra:duel:6");
  EXPECT_EQ(tip.Rule, "opener");
  EXPECT_EQ(tip.Tip, "You opened late.");  // an empty tip takes the finding
  EXPECT_EQ(tip.Finding, "You opened late.");
  EXPECT_EQ(tip.MyClass, "Rogue");
  EXPECT_EQ(tip.MySpec, "Combat");
  EXPECT_EQ(tip.TheirClass, "Mage");
  EXPECT_EQ(tip.TheirSpec, "Frost");
  // The level is cut to a whole number, 60.9 to 60.
  EXPECT_EQ(tip.MyLevel, 60);
  EXPECT_TRUE(tip.Log.empty());

  auto [bug, bugOK] =
      report("Bob Aggra:report:7", R"({ at = 7, kind = "bug", character = "Bob Aggra",
      rule = "opener", myLevel = 60, log = { "one", 2, "three", [5] = "five", [9] = "nine" } })");
  ASSERT_TRUE(bugOK);
  // log[1] to log[n], n the count of entries (5): the number 2 and the missing 4 passed over,
  // log[9] beyond n.
  EXPECT_EQ(bug.Log, (std::vector<std::string>{"one", "three", "five"}));
  // "opener" and 60 were both accepted for the tip above, so here it is the kind that empties them
  // and not a limit.
  EXPECT_EQ(bug.Rule, "");
  EXPECT_EQ(bug.MyLevel, 0);
}

// Two treatments are checked: free text that is too long is cut, while versions, rules, duel IDs,
// classes and levels that don't fit are emptied whole. The same r is changed step by step, so
// later checks still carry the earlier values.
TEST(Reports, FitReportBringsFieldsWithinTheirLimits) {
  protocol::Report r;
  r.ID = "x";
  r.Text = std::string(499, 'a') + "\xC3\xA9\xC3\xA9";  // 501 characters
  r.Finding = std::string(1500, 'f');
  r.AddonVersion = "1.0 beta";
  r.AppVersion = std::string(33, '1');
  r.DuelID = "Bob Aggra:duel:6";
  r.Rule = "a.b:c_d-e";
  r.MyClass = "Death Knight";
  r.TheirClass = std::string(16, 'Q');
  r.MySpec = "Maîtrise de l'ombre";
  r.TheirSpec = "   ";
  r.MyLevel = 101;
  protocol::Report f = fitReport(r);
  // The limit counts characters: 499 letters and one two-byte letter make 500 characters in 501
  // bytes.
  EXPECT_EQ(f.Text, std::string(499, 'a') + "\xC3\xA9");
  // Tip was left empty, so it takes the finding, cut to 1000 like the finding itself.
  EXPECT_EQ(f.Tip, std::string(1000, 'f'));
  EXPECT_EQ(f.Finding, std::string(1000, 'f'));
  EXPECT_EQ(f.AddonVersion, "");
  EXPECT_EQ(f.AppVersion, "");
  EXPECT_EQ(f.DuelID, "Bob Aggra:duel:6");
  EXPECT_EQ(f.Rule, "a.b:c_d-e");
  EXPECT_EQ(f.MyClass, "");
  EXPECT_EQ(f.TheirClass, std::string(16, 'Q'));
  // A spec may hold blanks, an apostrophe and accented letters, whereas the blank in "Death
  // Knight" empties a class.
  EXPECT_EQ(f.MySpec, "Maîtrise de l'ombre");
  EXPECT_EQ(f.TheirSpec, "");  // blank after trimming
  EXPECT_EQ(f.MyLevel, 0);

  struct Level {
    int64_t in, out;
  };
  // A level outside 1 to 100 becomes 0 and isn't pulled to the nearest bound: 101 gives 0, not
  // 100.
  for (Level l : {Level{0, 0}, Level{1, 1}, Level{100, 100}, Level{101, 0}, Level{-3, 0}}) {
    r.MyLevel = l.in;
    EXPECT_EQ(fitReport(r).MyLevel, l.out) << l.in;
  }
  // An invalid byte counts as one character and comes out as U+FFFD when the text is cut; an
  // uncut text keeps its bytes.
  r.Text = std::string(500, 'b') + "\xFF";
  // The invalid byte is the 501st character, so the cut removes it and no U+FFFD appears.
  EXPECT_EQ(fitReport(r).Text, std::string(500, 'b'));
  r.Text = std::string(499, 'b') + "\xFF" + "c";
  // Here it is the 500th of 501 characters: it stays, and rebuilding the cut text turns it into
  // the three bytes of U+FFFD.
  EXPECT_EQ(fitReport(r).Text, std::string(499, 'b') + "\xEF\xBF\xBD");
  r.Text = "ok\xFF";
  EXPECT_EQ(fitReport(r).Text, "ok\xFF");
  // A duel ID beyond 96 bytes, or of another shape, is dropped.
  r.DuelID = std::string(64, 'n') + ":duel:" + std::string(12, '1');  // 82 bytes: kept
  EXPECT_EQ(fitReport(r).DuelID, r.DuelID);
  r.DuelID = std::string(40, '\xC3') + ":duel:1";  // invalid bytes count one each
  EXPECT_EQ(fitReport(r).DuelID, r.DuelID);
  r.DuelID = std::string(32, 'n') + std::string(33, '\xC3') + ":duel:1";
  // The name part counts 32 + 33 = 65, one more than the 64 kept above. The whole ID is only 72
  // bytes, so it is the name that drops it.
  EXPECT_EQ(fitReport(r).DuelID, "");
  r.DuelID = "Bob Aggra:report:6";
  EXPECT_EQ(fitReport(r).DuelID, "");
  r.Rule = "has blank";
  EXPECT_EQ(fitReport(r).Rule, "");
  r.Tip = "own tip";
  // Finding is still set, yet it doesn't replace a tip that has words of its own.
  EXPECT_EQ(fitReport(r).Tip, "own tip");
}

// Each input makes a different limit decide: the number of lines, the length of one line, the
// total size, and a cut within a letter.
TEST(Reports, LastLinesKeepsTheTail) {
  std::vector<std::string> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(fmt::format("line {:05}", i));  // 10 bytes
  std::vector<std::string> got = lastLines(sixty);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), "line 00020");
  EXPECT_EQ(got.back(), "line 00059");

  got = lastLines({"first", std::string(9000, 'z')});
  // A line is cut before it is counted: 1025 + 6 bytes fit in 8192, so "first" stays. Counted at
  // its full 9000 bytes, the long line alone would be over.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::string(1024, 'z'));

  std::vector<std::string> long1000(12, std::string(1000, 'k'));
  long1000[2] = "short";  // before the first line too many: dropped although it would fit
  // Each long line counts 1001 bytes: eight make 8008, a ninth would make 9009. The walk from the
  // end stops there and never reaches "short".
  EXPECT_EQ(lastLines(long1000).size(), 8u);

  // A cut inside a UTF-8 sequence moves back to its start: 1023 bytes, then a 2-byte letter.
  std::string line = std::string(1023, 'a') + "\xC3\xA9" + "tail";
  got = lastLines({line});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(1023, 'a'));
  EXPECT_TRUE(lastLines({}).empty());
}

TEST(Screenshots, ShotGapIsTenSecondsBeforeToTwoMinutesAfter) {
  base::WallTime t = base::FromUnixSeconds(1700000000);
  using std::chrono::milliseconds;
  struct Case {
    milliseconds d;
    bool in;
  };
  // The odd fractions guard against comparing in whole seconds: cut to seconds, -10500 ms would
  // become -10 and 120001 ms would become 120, and both would wrongly fit.
  for (Case c : {Case{milliseconds(-10000), true}, Case{milliseconds(120000), true},
                 Case{milliseconds(-10500), false}, Case{milliseconds(121000), false},
                 Case{milliseconds(120001), false}, Case{milliseconds(0), true}})
    EXPECT_EQ(shotGap(t + c.d, t), c.in) << c.d.count();
}

// Shot names as the game writes them, for a time read as UTC.
std::string shotName(base::WallTime t, const char* prefix = "WoWScrnShot_",
                     const char* ext = ".png") {
  // For 1700000000 the name comes out as WoWScrnShot_111423_221320.png: month, day, two-digit
  // year, then the time of day.
  std::time_t s = base::UnixSeconds(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%m%d%y_%H%M%S", &tm);
  return std::string(prefix) + buf + ext;
}

// The files pile up in one folder, so each search also has to choose among everything put there
// before; the order of the steps matters.
TEST(Screenshots, FindScreenshotChoosesByNameAndFileTime) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("Screenshots");
  ASSERT_TRUE(base::MakeDirs(dir));
  const int64_t t0 = 1700000000;
  const base::WallTime t = base::FromUnixSeconds(t0);
  auto put = [&](const std::string& name, int64_t modSeconds, int64_t modNanos = 0) {
    std::string path = base::JoinPath(dir, name);
    testsupport::WriteFile(path, "png");
    // The time is set after the write, because writing would set it to the present again.
    testsupport::SetModTime(path,
                            base::FromUnixSeconds(modSeconds) + std::chrono::nanoseconds(modNanos));
    return path;
  };

  // An empty folder and a missing one are both errors, but only the empty one is sure to give this
  // text.
  EXPECT_EQ(findScreenshot(dir, t).error().Text(), "no screenshot from that moment");
  EXPECT_FALSE(findScreenshot(tmp.Join("missing"), t));

  // Lower-case name and upper-case extension: found.
  std::string lower = put(shotName(t + std::chrono::seconds(3), "wowscrnshot_", ".PNG"), t0 + 4);
  EXPECT_EQ(findScreenshot(dir, t).value(), lower);
  // A better modification time wins; a fitting name whose file time is 3 minutes off does not.
  std::string closer = put(shotName(t + std::chrono::seconds(5)), t0 + 1, 500'000'000);
  put(shotName(t + std::chrono::seconds(1)), t0 + 180);
  // The distance counted is that of the file time: 1.5 s beats the 4 s of the first file, although
  // that one's name is nearer to t.
  EXPECT_EQ(findScreenshot(dir, t).value(), closer);
  // A file time that fits under a name that doesn't is passed over, as are names of another form
  // and a folder named like a shot.
  put(shotName(t + std::chrono::seconds(300)), t0);
  // This file and the next two carry exactly t0 as their file time, so any of them taken by
  // mistake would win with distance 0 over the 1.5 s of the right one.
  put("WoWScrnShot_" + std::string("131523_101010.png"), t0);  // month 13
  put("WoWScrnShot_111523_1010100.png", t0);
  put("Shot_" + shotName(t), t0);
  ASSERT_TRUE(base::MakeDirs(base::JoinPath(dir, shotName(t))));
  EXPECT_EQ(findScreenshot(dir, t).value(), closer);
  // On a tie the first name wins.
  std::string early = put(shotName(t - std::chrono::seconds(2)), t0 + 1, 500'000'000);
  // Both file times are 1.5 s off. The name made from t - 2 s ends in 221318 and sorts before
  // 221325, so it comes first although it was written last.
  EXPECT_EQ(findScreenshot(dir, t).value(), early);
}

// Scheme, port and path are stripped. An IPv6 host keeps its brackets, so its own colons aren't
// mistaken for the start of a port.
TEST(Screenshots, AddressesOfTheService) {
  EXPECT_EQ(serviceDomain("https://ostrel.gg"), "ostrel.gg");
  EXPECT_EQ(serviceDomain("https://ostrel.gg/"), "ostrel.gg");
  EXPECT_EQ(serviceDomain("http://127.0.0.1:8080/x"), "127.0.0.1");
  EXPECT_EQ(serviceDomain("http://[::1]:80"), "[::1]");
  EXPECT_EQ(serviceDomain(""), "ostrel.gg");
}

}  // namespace
}  // namespace ostrel::desktop::detail
